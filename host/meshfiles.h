// Frame files any 3-D tool opens: OBJ for polygon meshes, ASCII PLY for point clouds; and an
// output folder that is written only inside itself.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "c4d.h"

namespace sorvanecli
{

enum class FrameFormat
{
	OBJ,
	PLY,
};

// The faces of a polygon array that a tool can draw: corners inside the point array and at least
// three distinct corners. A particle frame's one unfilled polygon (0, 0, 0, 0) is no face.
Int32 CountFaces(Int32 pointCount, std::span<const CPolygon> polygons);

// OBJ when the frame has a face; PLY when it has points but no face; an empty frame takes the
// kind of its sequence (a cloud for the particle solvers, a mesh otherwise).
FrameFormat ChooseFormat(Int32 pointCount, std::span<const CPolygon> polygons, Bool particleSolver);

// "frame_0000.obj", "frame_0001.ply", ... (at least four digits).
std::string FrameFileName(Int32 frame, FrameFormat format);

// The file's text. comment goes into the header (line breaks become spaces). Coordinates are
// written with nine significant digits (centimetres; every Float32 reads back the same). A
// frame with a non-finite coordinate (NaN, infinity) holds no result a file could show: no text
// (nothing is ever written in its place).
std::optional<std::string> ObjText(std::span<const Vector> points, std::span<const CPolygon> polygons, std::string_view comment);
std::optional<std::string> PlyText(std::span<const Vector> points, std::string_view comment);
// How many coordinates of the points are not finite.
Int64 CountNonFinite(std::span<const Vector> points);

// A plain file name: not empty, at most 255 bytes, no '/', no control character, not "." or "..".
Bool IsPlainName(std::string_view name);

// A folder the host writes its results into. Files are written by plain name relative to the
// opened folder, through a temporary file and a rename (sorvanehost::WriteFileAt), so a symbolic
// link planted under the name is replaced, never followed, a failed write leaves no half file,
// and what is no regular file under the name (a device, a FIFO, a folder) is refused, untouched.
class OutputFolder
{
public:
	OutputFolder() = default;
	~OutputFolder();
	OutputFolder(const OutputFolder&) = delete;
	OutputFolder& operator=(const OutputFolder&) = delete;

	// Creates the folder (and missing parents) when needed and opens it. False with a reason
	// (the system's) when the path is empty, holds a control character, is not a folder or cannot
	// be made or searched.
	Bool Open(const std::string& path, std::string* error);
	const std::string& GetPath() const { return _path; }

	Bool WriteFile(const std::string& name, std::string_view bytes, std::string* error);
	// The file's bytes come from write, which fills the temporary file's descriptor.
	Bool WriteWith(const std::string& name, const std::function<Bool(int fd, std::string* error)>& write, std::string* error);
	// Removes what an earlier run left: the frame files (frame_<digits>.obj / .ply), the scene
	// file of that name and the temporary files of their interrupted writes (regular files and
	// links only: a device, FIFO, socket or folder under such a name stays); answers how many.
	Int32 RemoveEarlierFiles(const std::string& sceneName);

private:
	int _fd = -1;
	std::string _path;
};

} // namespace sorvanecli
