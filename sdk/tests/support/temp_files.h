// Files for tests: a temporary folder and whole-file reads and writes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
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
	// one owner, so the folder is removed once
	TempDir(const TempDir&) = delete;
	TempDir& operator=(const TempDir&) = delete;
	const std::string& Path() const { return _path; }

private:
	std::string _path;
};

inline std::string ReadFile(const std::string& path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

// Replaces the file with these bytes, making its parent folders first.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace testfiles
