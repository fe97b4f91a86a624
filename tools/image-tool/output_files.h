// Output files that appear whole or not at all, and never in place of
// something that is not a file the user asked to replace.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "byte_io.h"

namespace q9image {

class Input_files;

using Writer = std::function<void(Byte_sink &)>;

// A folder opened once; the paths below it are opened one part at a time
// without following symbolic links, so that nothing is written outside it.
class Output_folder {
public:
  // Opens path (made when missing), following links as the user typed it.
  explicit Output_folder(const std::string &path);
  ~Output_folder();
  Output_folder(const Output_folder &) = delete;
  Output_folder &operator=(const Output_folder &) = delete;

  // The folder that holds relative path (parts separated by '/', none of
  // them empty, "." or ".."), made as needed; the caller closes it.
  int open_parent(const std::string &relative);
  // Removes the folders made, innermost first, when they are empty.
  void remove_made();
  int descriptor() const { return fd_; }
  const std::string &path() const { return path_; }

private:
  int fd_ = -1;
  std::string path_;
  bool made_self_ = false;
  std::vector<std::string> made_;  // relative to the folder, in order made
};

// A set of outputs written together. add() checks a place at once and
// refuses anything at it but a regular file (a directory, a FIFO, a device,
// a socket or a symbolic link), and an existing file unless replace is set.
// commit() writes every output under a short temporary name beside its
// place and renames them all into place only once all were written; on
// any error, on exit and on SIGINT, SIGTERM or SIGHUP the temporary files
// are removed and no place has changed.
class Output_files {
public:
  Output_files(const Input_files &inputs, bool replace) : inputs_(inputs), replace_(replace) {}
  ~Output_files();
  Output_files(const Output_files &) = delete;
  Output_files &operator=(const Output_files &) = delete;

  // A path as given: its folder part is followed as typed.
  void add(const std::string &path, Writer write);
  // A name inside the folder dir (taken over: closed by this object).
  void add_at(int dir, const std::string &name, const std::string &shown, Writer write);
  // check, when given, sees each output once written, before any is renamed,
  // through a descriptor open for reading; what it throws discards them all.
  using Check = std::function<void(int fd)>;
  // finish, when given, makes each output's last form from what was written
  // (signing): it gets the written temporary and a second, empty one beside
  // it as paths a child program can take (never read as an option), fills
  // the second and throws to discard them all. The second is renamed into
  // place, with the mode the first was made with. Outputs of add() only.
  using Finish = std::function<void(const std::string &written, const std::string &result)>;
  void commit(const Check &check = nullptr, const Finish &finish = nullptr);

private:
  struct Output {
    int dir;
    std::string name, shown, temp, folder;  // folder: as typed, for finish
    Writer write;
  };
  void write_one(Output &o, const Check &check);
  void finish_one(Output &o, const Finish &finish);
  void discard_temporaries();

  const Input_files &inputs_;
  bool replace_;
  std::vector<Output> outputs_;
};

}  // namespace q9image
