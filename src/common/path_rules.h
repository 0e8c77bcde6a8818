// How a caller's file name is completed against the process's current directory. The rules are those
// of drive-letter and network-share names; they are one pure function over (current directory, name,
// separator) so they can be checked on any host. On systems whose separator is "/", a "\" in a local
// name is read as "/" before the rules run.
#pragma once

#include <optional>
#include <string>

namespace qln {

// The completed name, or nothing when the name is used as the caller gave it:
//  - a name that does not begin with the separator follows the directory;
//  - a name rooted with one separator takes the directory's drive ("C:") or its network share
//    ("\\server\share") as root; under any other directory it stays as it is;
//  - a name beginning with two separators, a name with a drive letter, or a directory shorter than
//    three characters leaves the name unchanged.
std::optional<std::string> CompleteLocalName(const std::string& currentDirectory, const std::string& name,
                                             char separator);

// A file name of a settings or catalog text joined to the directory it is relative to: a name
// beginning with a single "\" is refused (nothing); one beginning with "\\" (a network share), with a
// drive letter, or with "/" stands as it is; any other follows the directory and a separator ("/" when
// the directory begins with "/", else "\"; none when the directory ends with either). An empty
// directory leaves the name as it is.
std::optional<std::string> JoinToDirectory(const std::string& directory, const std::string& name);

// A local name with every "\" turned into the given separator.
std::string WithSeparator(std::string name, char separator);

}  // namespace qln
