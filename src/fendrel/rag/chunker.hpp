#pragma once
// Cuts a document's text into overlapping pieces of about 800 model tokens,
// preferring to end a piece at an empty line, a line end or a sentence end.
#include <cstddef>
#include <string>
#include <vector>

namespace fendrel::rag {

// Lengths in characters (code points).
inline constexpr std::size_t TARGET_CHARS = 3000;
inline constexpr std::size_t OVERLAP_CHARS = 300;

// The pieces in order, each trimmed; none for a blank text, the whole
// (trimmed) text for one of at most `target` characters.
std::vector<std::string> chunk_text(const std::string& text, std::size_t target = TARGET_CHARS,
                                    std::size_t overlap = OVERLAP_CHARS);

}  // namespace fendrel::rag
