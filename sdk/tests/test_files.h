// Files for tests: temporary folders, small PNGs and resource files.
#pragma once

#include <png.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testfiles
{

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir
{
public:
	TempDir()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-test-XXXXXX").string();
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		if (mkdtemp(buf.data()))
			_path = buf.data();
	}
	~TempDir()
	{
		std::error_code ec;
		if (!_path.empty())
			std::filesystem::remove_all(_path, ec);
	}
	const std::string& Path() const { return _path; }

private:
	std::string _path;
};

inline void WriteText(const std::string& path, const std::string& text)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary) << text;
}

// A w x h RGBA PNG.
inline bool WritePng(const std::string& path, int w, int h)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	png_image image;
	std::memset(&image, 0, sizeof(image));
	image.version = PNG_IMAGE_VERSION;
	image.width = static_cast<png_uint_32>(w);
	image.height = static_cast<png_uint_32>(h);
	image.format = PNG_FORMAT_RGBA;
	std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 200);
	return png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr) != 0;
}

} // namespace testfiles
