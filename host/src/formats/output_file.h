// How every file a run or a study leaves in its output folder is written: to a new temporary
// file next to it (created exclusively, never through a symlink), closed and checked, then
// renamed into place. A symlink or a hard link planted under the final name is replaced, not
// written through, and a file that could not be written completely never appears under its
// name; a failure is an exception that names the file.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

namespace qm47host {

class OutputFile {
public:
    // Opens PATH.tmp-<pid>-<n> for writing (`readBack`: for reading as well). `durable`:
    // commit() also flushes the file to the disk before the rename (for small files whose
    // loss after a crash would cost more than the wait, like manifests).
    explicit OutputFile(const std::string &path, bool durable = false, bool readBack = false);
    ~OutputFile();  // not committed: the temporary file is closed and removed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    std::FILE *file() const { return file_; }
    const std::string &path() const { return path_; }
    // Writes all of `n` bytes; a failure is remembered and reported by commit().
    void write(const void *data, size_t n);
    // Flushes and closes the file, checks that every write and the close succeeded and
    // renames it to its name; throws std::runtime_error ("cannot write PATH: why") otherwise
    // (the temporary file is removed).
    void commit();

private:
    void discard();
    std::string path_, tmp_;
    std::FILE *file_ = nullptr;
    bool durable_ = false, failed_ = false;
};

// A scratch file of our own (created exclusively next to `near`, never through a symlink)
// that is removed from the folder at once and lives while the returned stream is open.
std::FILE *openScratchFile(const std::string &near);

// std::ostream over an OutputFile, for writers that format with <<; commit() as above.
class OutputStream : public std::ostream {
public:
    explicit OutputStream(const std::string &path, bool durable = false);
    ~OutputStream() override;
    void commit();

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(OutputFile &f) : file_(f) { setp(buf_, buf_ + sizeof buf_); }
        int sync() override;
        int_type overflow(int_type c) override;

    private:
        OutputFile &file_;
        char buf_[1 << 14];
    };
    OutputFile file_;
    Buffer buf_;
};

// Writes `text` as one OutputFile: PATH is either the old file or the whole new one.
// Durable (flushed to the disk before the rename) unless `durable` is false: for copies a
// study makes again whenever it needs them, where the flush would only cost time.
void writeFileAtomically(const std::string &path, const std::string &text, bool durable = true);

}  // namespace qm47host
