// The spreadsheet reader's XML (import/sheet.*): expat driven straight into a handler, names
// without their namespace prefixes. Built with the reader's libraries only (LOMAXIT_HAVE_SHEETS).
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "import/status.h"

namespace lomaxit::sheet_xml {

// The name without its namespace prefix, in one pass over it (every tag of a sheet comes here).
inline std::string_view Local(const char* name) {
  const char* local = name;
  const char* p = name;
  for (; *p != 0; ++p)
    if (*p == ':') local = p + 1;
  return std::string_view(local, static_cast<size_t>(p - local));
}

inline const char* Attr(const char** attrs, std::string_view local) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2)
    if (Local(attrs[i]) == local) return attrs[i + 1];
  return nullptr;
}

// What a parser hands on: a tag's local name and its attributes, a tag's end, its text.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void StartTag(std::string_view name, const char** attrs) = 0;
  virtual void EndTag(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

// A streaming parser over one entry of the archive; the handlers are the caller's. It counts
// how deep in elements the parser is, and the lowest it has been since MarkLow, which tells
// whether a stretch of XML was a run of whole elements.
class XmlReader {
 public:
  using Start = std::function<void(std::string_view, const char**)>;
  using End = std::function<void(std::string_view)>;
  using TextFunction = std::function<void(std::string_view)>;

  // A sheet's parser: expat calls the handler straight, no std::function between.
  XmlReader(XmlHandler* handler, bool text) : handler_(handler), text_(text) { Init(); }
  // The small parts' parsers.
  XmlReader(Start start, End end, TextFunction text)
      : functions_(std::make_unique<Functions>(std::move(start), std::move(end), std::move(text))),
        handler_(functions_.get()),
        text_(functions_->text != nullptr) {
    Init();
  }
  ~XmlReader() { XML_ParserFree(parser_); }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // Feeds one chunk (`last` with the final one, which may be empty). A failure names the line
  // of the part, `lines` being the part's lines before the document this parser was fed.
  Status Feed(std::string_view chunk, bool last, const std::string& part, int64_t lines = 0) {
    if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last ? 1 : 0) !=
        XML_STATUS_OK)
      return Status::Rejected(
          "the workbook's part " + part + " is not well-formed XML (line " +
          std::to_string(static_cast<int64_t>(XML_GetCurrentLineNumber(parser_)) + lines) + ": " +
          XML_ErrorString(XML_GetErrorCode(parser_)) + "): the file is damaged");
    return Status::OK();
  }

  int depth() const { return depth_; }
  int low() const { return low_; }
  void MarkLow() { low_ = depth_; }

 private:
  struct Functions : XmlHandler {
    Functions(Start s, End e, TextFunction t)
        : start(std::move(s)), end(std::move(e)), text(std::move(t)) {}
    void StartTag(std::string_view name, const char** attrs) override { start(name, attrs); }
    void EndTag(std::string_view name) override { end(name); }
    void Text(std::string_view t) override { text(t); }
    Start start;
    End end;
    TextFunction text;
  };

  void Init() {
    parser_ = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(
        parser_,
        [](void* self, const char* name, const char** attrs) {
          auto* r = static_cast<XmlReader*>(self);
          ++r->depth_;
          r->handler_->StartTag(Local(name), attrs);
        },
        [](void* self, const char* name) {
          auto* r = static_cast<XmlReader*>(self);
          r->handler_->EndTag(Local(name));
          if (--r->depth_ < r->low_) r->low_ = r->depth_;
        });
    if (text_)
      XML_SetCharacterDataHandler(parser_, [](void* self, const char* s, int len) {
        static_cast<XmlReader*>(self)->handler_->Text(
            std::string_view(s, static_cast<size_t>(len)));
      });
  }

  std::unique_ptr<Functions> functions_;
  XmlHandler* handler_;
  bool text_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0, low_ = 0;
};

}  // namespace lomaxit::sheet_xml
