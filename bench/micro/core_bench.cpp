// Throughput of the line reader and the row splitter on a typical personnel line.
#include <benchmark/benchmark.h>

#include <string>

#include "import/line_reader.h"
#include "import/row.h"

namespace {

// One person as the exports carry it: 20 fields, Windows-1251 names, a quoted address.
const std::string kLine =
    "1017;\xCF\xE5\xF2\xF0\xEE\xE2;\xC8\xE2\xE0\xED;\xD1\xE5\xF0\xE3\xE5\xE5\xE2\xE8\xF7;1;"
    "+7 495 123-45-67;+7 916 765-43-21;4509;123456;\xCE\xC2\xC4 \xD2\xE2\xE5\xF0\xF1\xEA\xEE\xE9;"
    "15.03.1980;T-1017;\"101000, \xCC\xEE\xF1\xEA\xE2\xE0; \xF3\xEB. "
    "\xD2\xE2\xE5\xF0\xF1\xEA\xE0\xFF"
    ", 1\";\xC8\xED\xE6\xE5\xED\xE5\xF0;A1;01.01.2024;;\xCE\xF2\xE4\xE5\xEB "
    "\xEA\xE0\xE4\xF0\xEE\xE2;"
    "\xCE\xF4\xE8\xF1;12,345";

// Column numbers count from 0 and must match the fields of kLine: the code "T-1017" is column 11
// and the card "12,345" column 19. The quoted address, column 12, contains a semicolon, so a split
// that ignored quotes would shift every later column. Column 4 is left unassigned.
lomaxit::TImportProfile Profile() {
  lomaxit::TImportProfile p;
  p.Id = 0, p.LastName = 1, p.FirstName = 2, p.MiddleName = 3, p.Phone = 5, p.MobilePhone = 6;
  p.DocSer = 7, p.DocNumber = 8, p.DocPlace = 9, p.BirthDay = 10, p.Code = 11, p.Address = 12;
  p.Position = 13, p.TAMark = 14, p.Activate = 15, p.Deactivate = 16, p.Department = 17;
  p.Acl = 18, p.Card = 19;
  return p;
}

void BM_ParseLine(benchmark::State& state) {
  const lomaxit::TImportProfile p = Profile();
  lomaxit::Row row(p);
  // The row is built once and reused, so its construction is not timed; DoNotOptimize keeps the
  // compiler from dropping a call whose result is unused.
  for (auto _ : state) benchmark::DoNotOptimize(row.ParseLine(kLine));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kLine.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLine);

void BM_ReadLine(benchmark::State& state) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += kLine + "\r\n";
  for (auto _ : state) {
    lomaxit::MemoryStream stream(data);
    lomaxit::LineReader reader(&stream);
    // An empty result ends the pass, so the data must hold no blank line: one would stop the
    // reading early while the counters below still claimed 10000 lines.
    while (!reader.ReadLine().empty()) {
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ReadLine);

void BM_ParseCardNumber(benchmark::State& state) {
  // Unlike the card in kLine, this one has spaces around both halves and a slash between them.
  for (auto _ : state) benchmark::DoNotOptimize(lomaxit::ParseCardNumber(" 12 / 345 "));
}
BENCHMARK(BM_ParseCardNumber);

}  // namespace

BENCHMARK_MAIN();
