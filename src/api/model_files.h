// Opening the files a model is made of, for reading.
//
// Only regular files are opened, and a FIFO is never waited on: a file is
// opened without blocking and its type checked before anything reads from it.
// A model directory is untrusted input (it often arrives as an archive, and an
// archive can hold links to anywhere), so a file in it is opened by name only
// when the name leads to a regular file inside the directory's tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace zarkload {

// Whether the file name or path `name` ends in `suffix`.
bool has_suffix(std::string_view name, std::string_view suffix);

// The directory part of `path` as Python's os.path.dirname gives it: "" for
// a bare name, "/" for a file in the root.
std::string directory_of(const std::string &path);

// A read-only descriptor on the regular file at `path`. Failures name the file
// as `what` ("ZARK file", "shard index"). A directory throws invalid_argument
// path + ": is a directory" + directory_note; any other file that is not
// regular throws invalid_argument path + ": not a regular file".
unique_fd open_regular_file(const std::string &path, const char *what,
                            const std::string &directory_note = "");

// A directory of model files, open for the life of the object.
class model_directory {
public:
    // Opens the directory at `path` ("" is the current directory). One whose
    // listing is not readable still opens files by name.
    explicit model_directory(std::string path);

    const std::string &path() const { return path_; }
    // The directory's path joined with `name`, as messages show files.
    std::string path_of(const std::string &name) const;
    // The names in the directory, sorted.
    std::vector<std::string> names() const;
    // Whether `name` leads to a regular file, links followed wherever they go.
    bool holds_regular_file(const std::string &name) const;
    // A read-only descriptor on the regular file `name`. A name that leads
    // out of the directory's tree throws an io error (EACCES) naming where
    // it leads; a missing one not_found (ENOENT); one that is not a regular
    // file as open_regular_file does.
    // REQUIRES: `name` is a plain file name (format/shard_index.h).
    unique_fd open(const std::string &name) const;

private:
    std::string path_;
    unique_fd fd_;
    bool listable_ = true;
    // Absolute paths, links resolved, that files may lead into: the
    // directory's own and, for a Hugging Face cache snapshot, its
    // repository's blobs.
    std::vector<std::string> trees_;
};

}  // namespace zarkload
