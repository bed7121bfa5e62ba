/*
 * Creates the files, special entries and listings that tests need, turning failed system calls
 * into exceptions. The sparse file builds on write_file, so it gets its parent directories too;
 * the FIFO and the socket need theirs to exist already.
 */
#include "orvane/testing/test_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::testing {

void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write_sparse_file(const std::filesystem::path& file, std::uint64_t size) {
  // Creates or empties the file first; resizing then extends it without writing any data.
  write_file(file, "");
  std::filesystem::resize_file(file, size);
}

void make_fifo(const std::filesystem::path& file) {
  if (::mkfifo(file.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed: " + file.string());
  }
}

void make_socket_file(const std::filesystem::path& file) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // ">=" keeps one byte for the closing NUL, which the zeroed `address` supplies: with a 108-byte
  // sun_path, 107 characters still fit.
  if (file.native().size() >= sizeof address.sun_path) {
    throw std::runtime_error("socket path too long: " + file.string());
  }
  std::memcpy(address.sun_path, file.c_str(), file.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);  // the file stays behind
  if (!bound) throw std::runtime_error("cannot bind a socket at " + file.string());
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  // A file that did not open, or is empty, adds no characters, so both give "".
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvane::testing
