/* The baseline of the CGI process benchmark: the least a CGI program can do
   for its GET, one write of the bytes the engine's test program answers. */
#include <unistd.h>

static const char Response[] = "Status: 200 OK\r\n"
                               "content-type: text/html\r\n"
                               "content-length: 42\r\n"
                               "Connection: Keep-Alive\r\n"
                               "\r\n"
                               "<html><body>Tarvo test CGI</body></html>\r\n";

int main(void) {
  return write(1, Response, sizeof Response - 1) == (ssize_t)(sizeof Response - 1) ? 0 : 1;
}
