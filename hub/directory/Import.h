#pragma once
// The text of a bulk user import: one user per line (LF or CR), fields separated by ";", "," or
// TAB in any mix. Fields: display name, two ignored, login, password, directory number (digits),
// time limit ("h:m" or "h:m:s"), the conference-creation flag and the TCP-only flag (set unless
// empty or "0"). Lines with fewer than four fields, or without a login, are skipped.
#include <string_view>
#include <vector>

#include "hub/stores/DirectoryStore.h"

namespace Processor {

// The users of the text in line order, texts unescaped, passwords as given; invalid UTF-8 reads
// as U+FFFD.
std::vector<ImportedUser> ParseImportText(std::string_view text);

}  // namespace Processor
