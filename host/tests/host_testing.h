// Helpers of the host's tests: temporary folders, files, and running sorvane-host as a program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace hosttest
{

// A fresh folder under the system temp folder, removed by the destructor.
class TempDir
{
public:
	TempDir()
	{
		std::string tmpl = (std::filesystem::temp_directory_path() / "sorvane-host-XXXXXX").string();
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

inline void WriteFile(const std::string& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ProgramRun
{
	int status = -1;     // exit status; -1 when the program did not exit (a signal)
	std::string out;     // stdout and stderr
};

inline ProgramRun Finish(pid_t pid, int readFd, std::string out)
{
	ProgramRun r;
	r.out = std::move(out);
	char buf[4096];
	ssize_t n;
	while ((n = read(readFd, buf, sizeof(buf))) > 0)
		r.out.append(buf, static_cast<size_t>(n));
	close(readFd);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// Starts the program with these arguments (no shell), its stdout and stderr on the pipe.
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, int* readFd)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0)
	{
		dup2(fds[1], STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		close(fds[0]);
		close(fds[1]);
		std::vector<char*> argv;
		argv.push_back(const_cast<char*>(program.c_str()));
		for (const std::string& a : args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	close(fds[1]);
	*readFd = fds[0];
	return pid;
}

inline ProgramRun Run(const std::string& program, const std::vector<std::string>& args)
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd);
	if (pid < 0)
		return ProgramRun();
	return Finish(pid, fd, std::string());
}

// Runs the program and sends it SIGINT once its output holds `after`.
inline ProgramRun RunAndInterrupt(const std::string& program, const std::vector<std::string>& args, const std::string& after)
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd);
	if (pid < 0)
		return ProgramRun();
	std::string out;
	char buf[4096];
	ssize_t n;
	while (out.find(after) == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	kill(pid, SIGINT);
	return Finish(pid, fd, std::move(out));
}

} // namespace hosttest
