// A small RFB (VNC) client: the life-cycle test drives the installed
// configuration program through Qt's VNC platform as a user at a remote
// screen would, with the keyboard, and takes pictures of the screen.
// Only what that needs: no security, raw pixels at 32 bits, key events.
#ifndef PACKAGING_LIFECYCLE_VNC_CLIENT_H
#define PACKAGING_LIFECYCLE_VNC_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lifecycle {

// X keysyms the test types.
constexpr std::uint32_t kKeyTab = 0xff09;
constexpr std::uint32_t kKeyShift = 0xffe1;
constexpr std::uint32_t kKeyAlt = 0xffe9;
constexpr std::uint32_t kKeySpace = 0x20;

// Owns one socket to the server; the constructor does the whole handshake and sets the pixel
// format, after which key, tap, chord and screenshot can be called in any order. Copying is
// deleted because the destructor closes the socket.
class vnc_client {
 public:
  // Connects to 127.0.0.1:port, retrying for up to `timeout` while the
  // server is not up yet. Raises std::runtime_error on failure.
  vnc_client(std::uint16_t port, std::chrono::milliseconds timeout) {
    // The deadline is checked only after a failed connect, so even a zero timeout makes one
    // attempt.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A new socket on each try, since one whose connect failed is closed here.
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      // A ten-second receive timeout makes recv fail instead of waiting forever on a stalled
      // server; receive then throws.
      timeval tv{10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("no VNC server on the port");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Version: answer with the server's own (3.3 or higher: then 3.8).
    const std::string version = receive(12);
    // Only the first 11 of the 12 bytes are compared, leaving out the newline; any other version
    // the server sends is answered with 3.8.
    const bool v33 = version.compare(0, 11, "RFB 003.003") == 0;
    send_bytes(v33 ? "RFB 003.003\n" : "RFB 003.008\n");
    if (v33) {
      // In 3.3 the server chooses the security type and sends it as one 32-bit word; anything but
      // 1 (none) is refused here.
      if (be32(receive(4)) != 1) throw std::runtime_error("the VNC server wants a password");
    } else {
      // In 3.8 a count byte comes before the offered types; it goes through unsigned char so a
      // count above 127 does not turn negative.
      const std::string types = receive(static_cast<std::size_t>(static_cast<unsigned char>(receive(1)[0])));
      if (types.find('\x01') == std::string::npos) throw std::runtime_error("the VNC server wants a password");
      send_bytes(std::string(1, '\x01'));
      // A security result of 0 means the server accepted.
      if (be32(receive(4)) != 0) throw std::runtime_error("the VNC server refused");
    }
    // The shared flag lets other clients stay connected.
    send_bytes(std::string(1, '\x01'));  // shared
    // ServerInit is width, height, a 16-byte pixel format and the name's 32-bit length; the name
    // follows and is read only to keep the stream in step.
    const std::string init = receive(24);
    width_ = be16(init.substr(0, 2));
    height_ = be16(init.substr(2, 2));
    receive(be32(init.substr(20, 4)));  // the desktop's name
    // 32 bits a pixel, blue in the lowest byte, raw encoding only.
    std::string format(20, '\0');
    format[0] = 0;  // SetPixelFormat
    const unsigned char pf[16] = {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
    // The format goes after the message type and three bytes of padding.
    std::memcpy(&format[4], pf, 16);
    send_bytes(format);
    // Type 2, one padding byte, a count of one, then encoding 0.
    send_bytes(std::string("\x02\x00\x00\x01\x00\x00\x00\x00", 8));  // SetEncodings: raw
  }
  ~vnc_client() { ::close(fd_); }
  vnc_client(const vnc_client&) = delete;
  vnc_client& operator=(const vnc_client&) = delete;

  // A KeyEvent is 8 bytes: type 4, the down flag, two bytes of padding and the keysym big-endian
  // at offset 4.
  void key(std::uint32_t keysym, bool down) {
    std::string m(8, '\0');
    m[0] = 4;
    m[1] = down ? 1 : 0;
    put32(m, 4, keysym);
    send_bytes(m);
  }
  // The pause after the release gives the program time to act on the key.
  void tap(std::uint32_t keysym) {
    key(keysym, true);
    key(keysym, false);
    pause();
  }
  // The modifier stays held across the whole tap: chord(kKeyShift, kKeyTab) sends Shift down, Tab
  // down, Tab up, a pause, Shift up, a pause.
  void chord(std::uint32_t modifier, std::uint32_t keysym) {
    key(modifier, true);
    tap(keysym);
    key(modifier, false);
    pause();
  }

  // The whole screen as a PNG file.
  void screenshot(const std::string& path) {
    // A non-incremental request (byte 1 stays zero) from 0,0 over the whole screen, so the server
    // sends all of it.
    std::string request(10, '\0');
    request[0] = 3;
    put16(request, 6, width_);
    put16(request, 8, height_);
    send_bytes(request);
    // Zero-filled, so any area no rectangle covers comes out black.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width_) * height_ * 3, 0);
    // Skip what the server sent before (bells, colour maps, cut text).
    for (;;) {
      const int type = static_cast<unsigned char>(receive(1)[0]);
      if (type == 0) break;
      // A bell has no body.
      if (type == 2) continue;
      if (type == 3) {
        // Cut text: three bytes of padding, then the text's length and the text.
        receive(3);
        receive(be32(receive(4)));
        continue;
      }
      throw std::runtime_error("unexpected VNC message " + std::to_string(type));
    }
    // The padding byte after the update's type.
    receive(1);
    const unsigned rects = be16(receive(2));
    for (unsigned r = 0; r < rects; ++r) {
      const std::string head = receive(12);
      const unsigned x = be16(head.substr(0, 2)), y = be16(head.substr(2, 2));
      const unsigned w = be16(head.substr(4, 2)), h = be16(head.substr(6, 2));
      // Only raw was asked for, and no other encoding can be read here.
      if (be32(head.substr(8, 4)) != 0) throw std::runtime_error("the VNC server sent an encoding not asked for");
      // A rectangle's pixels are read in full even where they are cropped, to keep the stream in
      // step.
      const std::string pixels = receive(static_cast<std::size_t>(w) * h * 4);
      for (unsigned row = 0; row < h; ++row)
        for (unsigned col = 0; col < w; ++col) {
          if (y + row >= height_ || x + col >= width_) continue;
          const char* p = &pixels[(static_cast<std::size_t>(row) * w + col) * 4];
          std::uint8_t* q = &rgb[((static_cast<std::size_t>(y) + row) * width_ + x + col) * 3];
          // Each 4-byte pixel has blue first, so bytes 2, 1 and 0 become red, green and blue.
          q[0] = static_cast<std::uint8_t>(p[2]);
          q[1] = static_cast<std::uint8_t>(p[1]);
          q[2] = static_cast<std::uint8_t>(p[0]);
        }
    }
    write_png(path, rgb);
  }

 private:
  static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  void send_bytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error here instead of a SIGPIPE that would end
      // the test process.
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("VNC connection lost");
      done += static_cast<std::size_t>(n);
    }
  }
  std::string receive(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      // recv may return fewer bytes than asked, so the loop goes on; 0 (peer closed) or -1 (error
      // or the receive timeout) throws.
      const ssize_t n = ::recv(fd_, &out[done], count - done, 0);
      if (n <= 0) throw std::runtime_error("VNC connection lost");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }
  static unsigned be16(const std::string& b) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[0])) << 8 | static_cast<unsigned char>(b[1]);
  }
  static std::uint32_t be32(const std::string& b) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
    return v;
  }
  static void put16(std::string& m, std::size_t at, unsigned v) {
    m[at] = static_cast<char>(v >> 8);
    m[at + 1] = static_cast<char>(v);
  }
  static void put32(std::string& m, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  }

  // PNG needs a filter byte before each row; 0 leaves the row as it is.
  void write_png(const std::string& path, const std::vector<std::uint8_t>& rgb) const {
    std::string raw;
    for (unsigned y = 0; y < height_; ++y) {
      raw += '\0';
      raw.append(reinterpret_cast<const char*>(&rgb[static_cast<std::size_t>(y) * width_ * 3]), width_ * 3);
    }
    // compressBound gives the worst case; compress sets size to what it wrote, and the string is
    // cut to that.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    ::compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    std::string header(13, '\0');
    // The last three header bytes stay zero from the fill: default compression and filter, no
    // interlace.
    put32(header, 0, width_);
    put32(header, 4, height_);
    header[8] = 8;  // bits a channel
    header[9] = 2;  // RGB
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "\x89PNG\r\n\x1a\n" << chunk("IHDR", header) << chunk("IDAT", packed) << chunk("IEND", "");
  }
  // The length counts only the data, while the CRC covers the type and the data.
  static std::string chunk(const char* type, const std::string& data) {
    std::string out(4, '\0');
    put32(out, 0, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + data;
    std::string crc(4, '\0');
    put32(crc, 0, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return out + body + crc;
  }

  // -1 until a socket is opened.
  int fd_ = -1;
  unsigned width_ = 0, height_ = 0;
};

}  // namespace lifecycle

#endif
