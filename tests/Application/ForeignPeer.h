// The other end of the scripting socket run as another user: the scripting tests start the
// test program itself as nobody (setpriv) in one of these roles.
//
//   test_app --foreign-server PATH   listens on PATH (open to everybody), prints "ready" once it
//                                    listens, answers every connection at once with a forged
//                                    "finished" result and prints a line "received N" with the
//                                    number of bytes the peer sent before it closed
//   test_app --foreign-client PATH   connects to PATH, sends a request, prints the answer
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace foreignpeer {

inline bool address(const char* path, sockaddr_un* out)
{
    std::memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof out->sun_path)
        return false;
    std::strcpy(out->sun_path, path);
    return true;
}

inline int runServer(const char* path)
{
    sockaddr_un where;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !address(path, &where) || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::chmod(path, 0777) != 0 || ::listen(fd, 8) != 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        const char forged[] = "{\"file\":\"/forged.pdf\",\"status\":\"finished\",\"output\":\"/forged (shrunk).pdf\"}\n"
                              "{\"result\":\"finished\"}\n";
        // A peer that left at once must not end the server (SIGPIPE).
        [[maybe_unused]] ssize_t written = ::send(peer, forged, sizeof forged - 1, MSG_NOSIGNAL);
        long received = 0;
        char buffer[4096];
        pollfd ready = {peer, POLLIN, 0};
        while (::poll(&ready, 1, 5000) > 0) {
            const ssize_t count = ::read(peer, buffer, sizeof buffer);
            if (count <= 0)
                break;
            received += count;
        }
        std::printf("received %ld\n", received);
        std::fflush(stdout);
        ::close(peer);
    }
}

inline int runClient(const char* path)
{
    sockaddr_un where;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !address(path, &where) || ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        return 1;
    const char request[] = "{\"command\":\"process\",\"files\":[\"/tmp/a.pdf\"]}\n";
    [[maybe_unused]] ssize_t written = ::write(fd, request, sizeof request - 1);
    std::string answer;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(count));
    std::printf("answer: %s\n", answer.c_str());
    return 0;
}

// The exit status of a foreign role given on the command line, or -1 when none is given.
inline int run(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--foreign-server") == 0)
        return runServer(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--foreign-client") == 0)
        return runClient(argv[2]);
    return -1;
}

} // namespace foreignpeer
