// Runs a command while this process holds a TCP port: it listens there and closes
// every connection without answering, so a server of the command cannot listen on
// the port and its clients get no response.
// Usage: port_taken <port> <command> [args...]; exits with the command's status.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: port_taken <port> <command> [args...]\n", stderr);
    return 64;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past TIME_WAIT leftovers
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(uint16_t(std::atoi(argv[1])));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 8) != 0) {
    std::perror("port_taken: bind");
    return 65;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fd);
    execv(argv[2], argv + 2);
    std::perror("port_taken: exec");
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
