#include "import/line_source.h"

#include "import/cp1251.h"

namespace lomaxit {

void Cp1251Source::Next(SourceLine* line) {
  line->text = reader_.ReadLine(kLineLimit);
  line->raw.clear();
  line->status = Status::OK();
}

void Utf8Source::Next(SourceLine* line) {
  line->raw = reader_.ReadLine(kLineLimit);
  if (first_ && line->raw.starts_with(kUtf8Bom)) line->raw.erase(0, kUtf8Bom.size());
  first_ = false;
  line->status = Status::OK();
  line->text.clear();
  if (line->raw.empty()) return;
  std::string reason;
  if (!Utf8ToCp1251(line->raw, &line->text, &reason)) {
    line->text.clear();
    line->status = Status::Rejected(reason);
  }
}

}  // namespace lomaxit
