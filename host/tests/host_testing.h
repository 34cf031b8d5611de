// Helpers of the host's tests: running sorvane-host as a program (temporary folders and files
// come from the shared temp_files.h).
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "temp_files.h"

namespace hosttest
{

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

// What the program starts with besides its arguments.
struct ChildSetup
{
	int ignored = 0;              // a stop signal it starts with ignored (as nohup does for SIGHUP)
	bool filePermissions = false; // held to file permissions even as the superuser (who may
	                              // otherwise search and write any folder)
	std::vector<std::string> env; // NAME=VALUE entries added to its environment
};

// Whether a superuser's child can be held to file permissions (false: tests of permission errors
// cannot run).
inline bool PermissionsCanHold()
{
	return geteuid() != 0 || prctl(PR_CAPBSET_READ, CAP_SETPCAP) == 1;
}

// Starts the program with these arguments (no shell), its stdout and stderr on the pipe. The stop
// signals reach it as they would from a terminal, whatever the test runner ignores.
inline pid_t Start(const std::string& program, const std::vector<std::string>& args, int* readFd, const ChildSetup& setup = {})
{
	// Everything the child needs is made before the fork: it only calls what is safe there.
	// The setup's entries replace those of the same name.
	const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
	std::vector<std::string> env = setup.env;
	for (char** e = environ; *e; ++e)
		if (std::none_of(setup.env.begin(), setup.env.end(), [&](const std::string& own) { return name(own) == name(*e); }))
			env.emplace_back(*e);
	std::vector<char*> envp;
	for (std::string& e : env)
		envp.push_back(e.data());
	envp.push_back(nullptr);
	std::vector<char*> argv;
	argv.push_back(const_cast<char*>(program.c_str()));
	for (const std::string& a : args)
		argv.push_back(const_cast<char*>(a.c_str()));
	argv.push_back(nullptr);
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	const pid_t pid = fork();
	if (pid == 0)
	{
		sigset_t none;
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		for (const int s : {SIGINT, SIGTERM, SIGHUP})
			signal(s, s == setup.ignored ? SIG_IGN : SIG_DFL);
		// A superuser keeps what the bounding set holds across exec: without these two, folder
		// and file permissions apply to it as to its owner.
		if (setup.filePermissions && geteuid() == 0 &&
			(prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH) != 0))
			_exit(126);
		dup2(fds[1], STDOUT_FILENO);
		dup2(fds[1], STDERR_FILENO);
		close(fds[0]);
		close(fds[1]);
		execve(program.c_str(), argv.data(), envp.data());
		_exit(127);
	}
	close(fds[1]);
	*readFd = fds[0];
	return pid;
}

inline ProgramRun Run(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup = {})
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd, setup);
	if (pid < 0)
		return ProgramRun();
	return Finish(pid, fd, std::string());
}

// Runs the program and, once its output holds `after`, sends it each signal after its delay (in
// order, each delay counted from the signal before).
inline ProgramRun RunAndSignal(const std::string& program, const std::vector<std::string>& args, const std::string& after,
	const std::vector<std::pair<int, std::chrono::milliseconds>>& signals, const ChildSetup& setup = {})
{
	int fd = -1;
	const pid_t pid = Start(program, args, &fd, setup);
	if (pid < 0)
		return ProgramRun();
	std::string out;
	char buf[4096];
	ssize_t n;
	while (out.find(after) == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, static_cast<size_t>(n));
	for (const auto& [signal, delay] : signals)
	{
		std::this_thread::sleep_for(delay);
		kill(pid, signal);
	}
	return Finish(pid, fd, std::move(out));
}

// Runs the program and sends it the signal once its output holds `after`.
inline ProgramRun RunAndInterrupt(const std::string& program, const std::vector<std::string>& args, const std::string& after, int signal = SIGINT,
	int ignored = 0)
{
	ChildSetup setup;
	setup.ignored = ignored;
	return RunAndSignal(program, args, after, {{signal, std::chrono::milliseconds(0)}}, setup);
}

// What is no regular file, to stand under an output name: a FIFO, a socket, a folder, or (only
// for the superuser, where the system lets it) a character device like /dev/null. False when it
// cannot be made here.
inline bool MakeNode(const std::string& path, mode_t type)
{
	switch (type)
	{
		case S_IFIFO: return mkfifo(path.c_str(), 0644) == 0;
		case S_IFDIR: return mkdir(path.c_str(), 0755) == 0;
		case S_IFCHR: return geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
		case S_IFSOCK:
		{
			sockaddr_un a{};
			a.sun_family = AF_UNIX;
			if (path.size() >= sizeof(a.sun_path))
				return false;
			std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
			const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
			const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
			if (fd >= 0)
				close(fd);
			return bound; // the socket's name stays after it is closed
		}
		default: return false;
	}
}

// The kind of what is at path (not following a link), with the device number for a device; 0
// when nothing is there.
struct NodeKind
{
	mode_t type = 0;
	dev_t device = 0;
	bool operator==(const NodeKind&) const = default;
};
inline NodeKind KindAt(const std::string& path)
{
	struct stat st{};
	if (lstat(path.c_str(), &st) != 0)
		return {};
	return {static_cast<mode_t>(st.st_mode & S_IFMT), S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0};
}

} // namespace hosttest
