// OBJ / PLY text of frames and the output folder.
#include "meshfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "sorvane/hostcontrol.h"

namespace sorvanecli
{

namespace
{

// The corners of a polygon that make a face, in order; fewer than three: no face.
Int32 FaceCorners(const CPolygon& p, Int32 pointCount, Int32 out[4])
{
	// Only the first three corners count when IsTriangle says so, and any corner outside [0,
	// pointCount) rejects the whole polygon rather than dropping just that corner.
	const Int32 corners[4] = {p.a, p.b, p.c, p.d};
	const Int32 n = p.IsTriangle() ? 3 : 4;
	Int32 count = 0;
	for (Int32 i = 0; i < n; ++i)
	{
		const Int32 k = corners[i];
		if (k < 0 || k >= pointCount)
			return 0;
		// Corners repeated in a row collapse: 5 5 6 7 becomes 5 6 7, a triangle.
		if (count > 0 && out[count - 1] == k)
			continue;
		out[count++] = k;
	}
	// The wrap from the last corner back to the first is checked too: 2 3 4 2 becomes 2 3 4.
	if (count > 1 && out[count - 1] == out[0])
		--count;
	// A particle frame's (0, 0, 0, 0) is down to the single corner 0 here, so it yields no face.
	if (count < 3)
		return 0;
	// a corner may not come back after another one (0 1 0 2)
	for (Int32 i = 0; i < count; ++i)
		for (Int32 j = i + 1; j < count; ++j)
			if (out[i] == out[j])
				return 0;
	return count;
}

void AppendNumber(std::string& out, Float v)
{
	if (v == 0.0)
		v = 0.0; // no "-0"
	// nine significant digits: every Float32 a tool reads back comes out the same
	char buf[32];
	// to_chars writes no terminator, so only the characters up to r.ptr are appended; 32 bytes
	// hold nine digits with sign, point and exponent.
	const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 9);
	out.append(buf, r.ptr);
}

void AppendPoint(std::string& out, const Vector& p)
{
	AppendNumber(out, p.x);
	out += ' ';
	AppendNumber(out, p.y);
	out += ' ';
	AppendNumber(out, p.z);
	out += '\n';
}

// Tab, CR, LF and DEL all become spaces, so a comment cannot break its header line; bytes of 0x80
// and above pass unchanged, so UTF-8 text survives.
std::string OneLine(std::string_view text)
{
	std::string s(text);
	for (char& c : s)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			c = ' ';
	return s;
}

Bool HasControl(std::string_view s)
{
	for (const char c : s)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			return true;
	return false;
}

Bool IsFrameFileName(const std::string& n)
{
	// 14 is the shortest match: "frame_" (6), four digits and a four-character extension, so
	// "frame_123.obj" is refused while "frame_00001.ply" with five digits is accepted.
	if (n.size() < 14 || n.compare(0, 6, "frame_") != 0)
		return false;
	const std::string ext = n.substr(n.size() - 4);
	if (ext != ".obj" && ext != ".ply")
		return false;
	for (size_t i = 6; i < n.size() - 4; ++i)
		if (n[i] < '0' || n[i] > '9')
			return false;
	return true;
}

} // namespace

Int32 CountFaces(Int32 pointCount, std::span<const CPolygon> polygons)
{
	Int32 faces = 0;
	// Scratch buffer reused for every polygon; only FaceCorners' count matters here.
	Int32 corners[4];
	for (const CPolygon& p : polygons)
		if (FaceCorners(p, pointCount, corners) > 0)
			++faces;
	return faces;
}

FrameFormat ChooseFormat(Int32 pointCount, std::span<const CPolygon> polygons, Bool particleSolver)
{
	// One real face makes the frame a mesh even if other polygons are degenerate; points with only
	// degenerate polygons, as in a particle frame, go to PLY.
	if (CountFaces(pointCount, polygons) > 0)
		return FrameFormat::OBJ;
	if (pointCount > 0)
		return FrameFormat::PLY;
	return particleSolver ? FrameFormat::PLY : FrameFormat::OBJ;
}

std::string FrameFileName(Int32 frame, FrameFormat format)
{
	char buf[48];
	// %04d pads to at least four digits: frame 7 gives "frame_0007.obj" and frame 12345 keeps all
	// five digits.
	std::snprintf(buf, sizeof(buf), "frame_%04d.%s", static_cast<int>(frame), format == FrameFormat::OBJ ? "obj" : "ply");
	return buf;
}

Int64 CountNonFinite(std::span<const Vector> points)
{
	Int64 n = 0;
	for (const Vector& p : points)
		n += (std::isfinite(p.x) ? 0 : 1) + (std::isfinite(p.y) ? 0 : 1) + (std::isfinite(p.z) ? 0 : 1);
	return n;
}

std::optional<std::string> ObjText(std::span<const Vector> points, std::span<const CPolygon> polygons, std::string_view comment)
{
	// Checked before any text is built, so one bad coordinate gives no text for the whole frame
	// rather than a partial file.
	if (CountNonFinite(points) > 0)
		return std::nullopt;
	std::string out;
	out.reserve(points.size() * 32 + polygons.size() * 24 + 64);
	if (!comment.empty())
		out += "# " + OneLine(comment) + "\n";
	for (const Vector& p : points)
	{
		out += "v ";
		AppendPoint(out, p);
	}
	// Faces are validated against the number of v lines actually written, so a polygon indexing
	// past them is dropped.
	const Int32 pointCount = static_cast<Int32>(points.size());
	Int32 corners[4];
	for (const CPolygon& p : polygons)
	{
		const Int32 n = FaceCorners(p, pointCount, corners);
		if (n == 0)
			continue;
		out += 'f';
		for (Int32 i = 0; i < n; ++i)
		{
			out += ' ';
			out += std::to_string(corners[i] + 1); // OBJ counts from 1
		}
		out += '\n';
	}
	return out;
}

std::optional<std::string> PlyText(std::span<const Vector> points, std::string_view comment)
{
	if (CountNonFinite(points) > 0)
		return std::nullopt;
	std::string out;
	out.reserve(points.size() * 32 + 160);
	out += "ply\nformat ascii 1.0\n";
	if (!comment.empty())
		out += "comment " + OneLine(comment) + "\n";
	// The header count equals the lines written below, because once the finite check passes no
	// point is skipped.
	out += "element vertex " + std::to_string(points.size()) + "\n";
	out += "property float x\nproperty float y\nproperty float z\nend_header\n";
	for (const Vector& p : points)
		AppendPoint(out, p);
	return out;
}

Bool IsPlainName(std::string_view name)
{
	// "." and ".." would name the folder itself or its parent, and a '/' would reach into another
	// folder.
	if (name.empty() || name.size() > 255 || name == "." || name == "..")
		return false;
	return name.find('/') == std::string_view::npos && !HasControl(name);
}

OutputFolder::~OutputFolder()
{
	if (_fd >= 0)
		close(_fd);
}

Bool OutputFolder::Open(const std::string& path, std::string* error)
{
	// Reopening releases the earlier descriptor first, so a failed Open leaves no folder open.
	if (_fd >= 0)
	{
		close(_fd);
		_fd = -1;
	}
	if (path.empty() || HasControl(path))
	{
		*error = "refused output folder: the name is empty or holds a control character";
		return false;
	}
	// Every failure (a folder that cannot be searched, a name too long, a loop of links, a file in
	// the way) comes back as a reason; none is thrown.
	std::error_code made;
	// The error_code overload does not throw; open below decides success, and this error is only
	// preferred over errno for the message when both fail.
	std::filesystem::create_directories(path, made);
	// O_DIRECTORY makes open fail on a non-folder; later writes and removals are relative to this
	// descriptor rather than to the path string.
	_fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (_fd < 0)
	{
		// errno is saved at once, because building the message below allocates and may change it.
		const int err = errno;
		*error = made ? "cannot make the output folder " + path + ": " + made.message()
					  : "cannot open the output folder " + path + ": " + std::strerror(err);
		return false;
	}
	_path = path;
	return true;
}

Bool OutputFolder::WriteFile(const std::string& name, std::string_view bytes, std::string* error)
{
	// The lambda holds the view, not a copy; it runs only inside WriteWith, while bytes is still
	// alive.
	return WriteWith(
		name, [bytes](int fd, std::string* why) { return sorvanehost::WriteAllAt(fd, bytes.data(), bytes.size(), 0, why); }, error);
}

Bool OutputFolder::WriteWith(const std::string& name, const std::function<Bool(int fd, std::string* error)>& write, std::string* error)
{
	if (_fd < 0)
	{
		*error = "no output folder";
		return false;
	}
	if (!IsPlainName(name))
	{
		*error = "refused file name \"" + OneLine(name) + "\": not a plain name";
		return false;
	}
	std::string why;
	if (sorvanehost::WriteFileAt(_fd, name, write, &why))
		return true;
	*error = "cannot write " + _path + "/" + name + ": " + why;
	return false;
}

Int32 OutputFolder::RemoveEarlierFiles(const std::string& sceneName)
{
	if (_fd < 0)
		return 0;
	// fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
	// duplicate is passed and _fd stays open for fstatat and unlinkat.
	const int dupfd = fcntl(_fd, F_DUPFD_CLOEXEC, 0);
	if (dupfd < 0)
		return 0;
	DIR* d = fdopendir(dupfd);
	if (!d)
	{
		close(dupfd);
		return 0;
	}
	// ".<name>.<pid>-<n>.part": what an interrupted write of one of our files left
	const auto ours = [&](const std::string& n) { return IsFrameFileName(n) || n == sceneName; };
	const auto leftover = [&](const std::string& n) {
		// Example ".frame_0001.obj.1234-0.part": rfind finds the dot before "1234-0", and the text
		// between the leading dot and it, "frame_0001.obj", must be one of ours; dot > 1 requires
		// that name to be non-empty.
		if (n.size() < 7 || n[0] != '.' || n.compare(n.size() - 5, 5, ".part") != 0)
			return false;
		const size_t dot = n.rfind('.', n.size() - 6);
		return dot != std::string::npos && dot > 1 && ours(n.substr(1, dot - 1));
	};
	// Names are collected first and removed only after the listing ends, since unlinking during
	// readdir leaves unspecified which entries are still returned.
	std::vector<std::string> names;
	while (const dirent* e = readdir(d))
	{
		const std::string n = e->d_name;
		// AT_SYMLINK_NOFOLLOW stats the link itself, so a link is judged and removed as a link and
		// its target is never touched.
		struct stat st{};
		// Only files and links: a device, FIFO or socket under such a name is no earlier run's.
		if ((ours(n) || leftover(n)) && fstatat(_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
			names.push_back(n);
	}
	closedir(d);
	// Failed removals are skipped silently; the count covers only names actually unlinked.
	Int32 removed = 0;
	for (const std::string& n : names)
		if (unlinkat(_fd, n.c_str(), 0) == 0)
			++removed;
	return removed;
}

} // namespace sorvanecli
