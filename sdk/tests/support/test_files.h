// Files for tests: temporary folders, small PNGs and resource files.
#pragma once

#include <png.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_files.h"

namespace testfiles
{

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
