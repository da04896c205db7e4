#include "formats/output_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qm47host {

namespace {

std::atomic<unsigned> g_serial{0};

[[noreturn]] void fail(const std::string &path, int err) {
    throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(err)));
}

// A new file under a name of our own next to `path`: O_EXCL refuses any existing name,
// a symlink included, so nothing is written through a link.
int createExclusively(const std::string &path, std::string &tmp) {
    tmp = fmt::format("{}.tmp-{}-{}", path, getpid(), g_serial++);
    return ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

OutputFile::OutputFile(const std::string &path, bool durable, bool readBack) : path_(path), durable_(durable) {
    const int fd = createExclusively(path, tmp_);
    if (fd < 0) fail(path, errno);
    file_ = ::fdopen(fd, readBack ? "w+b" : "wb");
    if (file_ == nullptr) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp_.c_str());
        fail(path, err);
    }
}

OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    ::unlink(tmp_.c_str());
}

void OutputFile::write(const void *data, size_t n) {
    if (file_ == nullptr || n == 0) return;
    if (std::fwrite(data, 1, n, file_) != n) failed_ = true;
}

void OutputFile::commit() {
    if (file_ == nullptr) throw std::runtime_error(fmt::format("cannot write {}: already closed", path_));
    int err = 0;
    if (std::fflush(file_) != 0 || std::ferror(file_)) err = errno ? errno : EIO;
    if (failed_ && err == 0) err = EIO;
    if (err == 0 && durable_ && ::fsync(fileno(file_)) != 0 && errno != EINVAL && errno != EROFS) err = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed && err == 0) err = errno ? errno : EIO;
    if (err == 0 && std::rename(tmp_.c_str(), path_.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp_.c_str());
        fail(path_, err);
    }
}

std::FILE *openScratchFile(const std::string &near) {
    std::string tmp;
    const int fd = createExclusively(near, tmp);
    if (fd < 0) fail(tmp.empty() ? near : tmp, errno);
    ::unlink(tmp.c_str());
    std::FILE *f = ::fdopen(fd, "w+b");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        fail(tmp, err);
    }
    return f;
}

int OutputStream::Buffer::sync() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    file_.write(pbase(), n);
    setp(buf_, buf_ + sizeof buf_);
    return 0;
}

OutputStream::Buffer::int_type OutputStream::Buffer::overflow(int_type c) {
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

OutputStream::OutputStream(const std::string &path, bool durable)
    : std::ostream(nullptr), file_(path, durable), buf_(file_) {
    rdbuf(&buf_);
}

OutputStream::~OutputStream() { rdbuf(nullptr); }

void OutputStream::commit() {
    buf_.pubsync();
    if (!*this) throw std::runtime_error(fmt::format("cannot write {}: a formatting error", file_.path()));
    file_.commit();
}

void writeFileAtomically(const std::string &path, const std::string &text, bool durable) {
    OutputFile f(path, durable);
    f.write(text.data(), text.size());
    f.commit();
}

}  // namespace qm47host
