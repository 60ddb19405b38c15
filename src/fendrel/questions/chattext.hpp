#pragma once
// The chat's answer texts rendered to HTML. Answers are stored as the
// Markdown-like text the router produced ("| " table rows, "- " list items,
// document references "(#12)", the closing "Verstanden als:" line); the
// history route and the chat page render them with this one function, so
// every character of an answer reaches the page escaped.
#include <string>
#include <string_view>

namespace fendrel::fragen {

std::string html_von(std::string_view text);

}  // namespace fendrel::fragen
