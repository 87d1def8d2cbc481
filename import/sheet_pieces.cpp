// Without the spreadsheet reader's libraries there is nothing here (import/sheet.cpp says so).
#ifdef LOMAXIT_HAVE_SHEETS

#include "import/sheet_pieces.h"

namespace lomaxit::sheet_xml {

namespace {

// Bytes from 0x80 up count as name characters so that the walk back over a prefix takes in whole
// UTF-8 sequences; ':' does not count, so the walk stops there.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}
bool TagEnd(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/';
}

}  // namespace

// The search is for the name, not its '<', so a name found right at `from` gives from - 1. Cut
// passes at + size + 1 and so still gets at least `size` bytes in a piece.
size_t FindTag(std::string_view xml, size_t from, std::string_view qname) {
  for (size_t at = from;; ++at) {
    at = xml.find(qname, at);
    if (at == std::string_view::npos || at + qname.size() >= xml.size())
      return std::string_view::npos;
    if (at > 0 && xml[at - 1] == '<' && TagEnd(xml[at + qname.size()])) return at - 1;
  }
}

size_t FindFirstTag(std::string_view xml, std::string_view local, std::string* qname) {
  for (size_t at = 0;; ++at) {
    at = xml.find(local, at);
    if (at == std::string_view::npos || at + local.size() >= xml.size())
      return std::string_view::npos;
    if (at == 0 || !TagEnd(xml[at + local.size()])) continue;
    size_t begin = at;
    // With "<x:row>" and "row", `at` is 3 and `begin` goes from the colon at 2 back to 1: `*qname`
    // is "x:row" and the result 0.
    if (xml[at - 1] == ':') {
      begin = at - 1;
      while (begin > 0 && NameChar(xml[begin - 1])) --begin;
      if (begin == at - 1) continue;  // ":row" with no prefix
    }
    if (begin == 0 || xml[begin - 1] != '<') continue;
    qname->assign(xml.substr(begin, at + local.size() - begin));
    return begin - 1;
  }
}

int64_t LineEnds(std::string_view xml) {
  int64_t n = 0;
  // CR LF is counted at its LF, so "a\r\nb\rc\n" gives 3. A CR in the last place counts at once; a
  // piece cut before a '<' never leaves its LF to the next.
  for (size_t i = 0; i < xml.size(); ++i)
    if (xml[i] == '\n' || (xml[i] == '\r' && (i + 1 == xml.size() || xml[i + 1] != '\n'))) ++n;
  return n;
}

bool CloseTags(std::string_view head, std::string_view local, std::string* tail) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return false;
  struct Seen {
    std::vector<std::string> open;
    bool doctype = false;
  } seen;
  XML_SetUserData(parser, &seen);
  XML_SetElementHandler(
      parser,
      [](void* u, const char* name, const char**) {
        static_cast<Seen*>(u)->open.emplace_back(name);
      },
      [](void* u, const char*) { static_cast<Seen*>(u)->open.pop_back(); });
  XML_SetStartDoctypeDeclHandler(
      parser, [](void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Seen*>(u)->doctype = true;
      });
  std::vector<std::string>& open = seen.open;
  // Not final, so elements left open are no error here, nor is a head that stops inside a comment;
  // the final parse below refuses that one.
  bool ok = XML_Parse(parser, head.data(), static_cast<int>(head.size()), 0) == XML_STATUS_OK;
  tail->clear();
  for (auto name = open.rbegin(); name != open.rend(); ++name) {
    *tail += "</" + *name + ">";
    if (Local(name->c_str()) == local) ok = false;
  }
  // `open` is tested first, because parsing the end tags empties it through the handler.
  ok = ok && !open.empty() && !seen.doctype &&
       XML_Parse(parser, tail->data(), static_cast<int>(tail->size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

}  // namespace lomaxit::sheet_xml

#endif
