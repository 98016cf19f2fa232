/* The floor of routelark's start: a C program that answers the same first
   message with the same initialize reply, then reads to the end of input.
   Built with REPLY_VERSION, the project's version. */
#include <string.h>
#include <unistd.h>

static const char kReply[] =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\":{\"tools\":{}},"
    "\"protocolVersion\":\"2024-11-05\",\"serverInfo\":{\"name\":"
    "\"routelark\",\"version\":\"" REPLY_VERSION "\"}}}\n";

int main(void) {
  char buf[1 << 16];
  size_t len = 0;
  for (;;) {
    ssize_t n = read(0, buf + len, sizeof buf - len);
    if (n <= 0)
      return 0;
    len += (size_t)n;
    if (memchr(buf, '\n', len) != NULL || len == sizeof buf)
      break;
  }
  if (write(1, kReply, sizeof kReply - 1) < 0)
    return 1;
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
