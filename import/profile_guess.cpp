/*
 * Guesses an import profile from a header line and some data lines, and explains in comments why a
 * column was placed or left out. ReadHeader breaks a header into normalized words and looks for
 * the attribute whose pattern matches the most of them. GuessProfile then tests the values below
 * with CheckValues where the attribute demands a form, and collects the surviving columns as
 * claims per key. Claims are settled after the last column, because a key claimed twice is given
 * to neither column. Headers and values stay in Windows-1251 until they are compared or quoted;
 * patterns and messages are UTF-8.
 */
#include "import/profile_guess.h"

#include <algorithm>
#include <map>
#include <set>

#include "import/cp1251.h"
#include "import/date_check.h"
#include "import/row.h"
#include "import/text.h"

namespace lomaxit {
namespace {

// The number word every spelling of "number" becomes.
constexpr std::string_view kNumber = "#";

// A pattern is a list of stems, all of which must be found among the header's words: "word"
// matches that word only, "word*" every word that begins so. With `whole`, the header may hold
// no word that is not one of the stems.
struct Pattern {
  // Stems must be written the way Words writes its output, since they are compared byte by byte: a
  // stem "номер" would never match, because Words has already turned that word into "#".
  std::vector<const char*> stems;
  // Keeps a very general stem from claiming longer headers: "№" alone is an Id, but in "№
  // паспорта" the second word is no stem, so that Id pattern scores 0 and DocNumber wins.
  bool whole = false;
};

// The patterns of a key are alternatives, and the best one counts. The key must be spelled exactly
// as in kProfileColumns, or GuessProfile finds no member to set for it.
struct KeyWords {
  const char* key;
  std::vector<Pattern> patterns;
};

// Words of HR and accounting exports, lower case, "ё" written "е".
const KeyWords kKeyWords[] = {
    {"Id",
     {{{"таб*", "#"}},
      {{"#"}, true},
      {{"#", "п"}, true},
      {{"id"}},
      {{"ид"}},
      {{"идентификатор*"}},
      {{"userid"}},
      {{"user", "id"}},
      {{"employee", "id"}},
      {{"employee", "#"}},
      {{"personnel", "#"}},
      {{"staff", "#"}},
      {{"tab", "#"}},
      {{"личн*", "#"}}}},
    {"LastName",
     {{{"фамил*"}},
      {{"last", "name"}},
      {{"lastname"}},
      {{"surname"}},
      {{"family", "name"}},
      {{"familyname"}}}},
    {"FirstName",
     {{{"имя"}}, {{"first", "name"}}, {{"firstname"}}, {{"given", "name"}}, {{"forename"}}}},
    {"MiddleName", {{{"отчеств*"}}, {{"middle", "name"}}, {{"middlename"}}, {{"patronymic"}}}},
    {"FullName",
     {{{"фио"}},
      {{"ф", "и", "о"}},
      {{"фамил*", "имя", "отчеств*"}},
      {{"фамил*", "имя"}},
      {{"полн*", "имя"}},
      {{"сотрудник"}},
      {{"работник"}},
      {{"full", "name"}},
      {{"fullname"}},
      {{"name"}},
      {{"employee"}},
      {{"employee", "name"}}}},
    {"Code",
     {{{"код"}},
      {{"код", "сотрудник*"}},
      {{"code"}},
      {{"employee", "code"}},
      {{"комментар*"}},
      {{"примечан*"}},
      {{"comment*"}}}},
    {"DocKind",
     {{{"документ*"}},
      {{"вид", "документ*"}},
      {{"тип", "документ*"}},
      {{"document"}},
      {{"document", "type"}},
      {{"document", "kind"}},
      {{"doc", "type"}}}},
    {"DocSer",
     {{{"сер*"}},
      {{"сер*", "паспорт*"}},
      {{"сер*", "документ*"}},
      {{"series"}},
      {{"passport", "series"}},
      {{"document", "series"}},
      {{"doc", "series"}}}},
    {"DocNumber",
     {{{"#", "паспорт*"}},
      {{"#", "документ*"}},
      {{"passport", "#"}},
      {{"document", "#"}},
      {{"doc", "#"}}}},
    {"DocPlace",
     {{{"кем", "выдан*"}},
      {{"выдан*"}},
      {{"мест*", "выдач*"}},
      {{"issued", "by"}},
      {{"issuer"}},
      {{"place", "issue"}},
      {{"issuing", "authority"}}}},
    {"DocAddress",
     {{{"адрес*", "регистрац*"}},
      {{"адрес*", "прописк*"}},
      {{"прописк*"}},
      {{"регистрац*"}},
      {{"registration", "address"}},
      {{"registered", "address"}}}},
    {"Phone",
     {{{"телефон*"}},
      {{"тел"}},
      {{"рабоч*", "телефон*"}},
      {{"phone"}},
      {{"telephone"}},
      {{"work", "phone"}}}},
    {"MobilePhone",
     {{{"моб*"}},
      {{"моб*", "тел*"}},
      {{"сотов*"}},
      {{"сотов*", "тел*"}},
      {{"mobile*"}},
      {{"mobile", "phone"}},
      {{"cell"}},
      {{"cell", "phone"}},
      {{"cellphone"}}}},
    {"BirthDay",
     {{{"дат*", "рожд*"}},
      {{"рожд*"}},
      {{"день", "рожд*"}},
      {{"д", "р"}, true},
      {{"birth"}},
      {{"birthday"}},
      {{"birthdate"}},
      {{"date", "birth"}},
      {{"dob"}}}},
    {"BirthPlace",
     {{{"мест*", "рожд*"}}, {{"place", "birth"}}, {{"birth", "place"}}, {{"birthplace"}}}},
    {"Address",
     {{{"адрес*"}},
      {{"адрес*", "прожив*"}},
      {{"фактическ*", "адрес*"}},
      {{"улиц*"}},
      {{"address"}},
      {{"home", "address"}},
      {{"street"}}}},
    {"City", {{{"город*"}}, {{"населен*", "пункт*"}}, {{"нас", "пункт*"}}, {{"city"}}, {{"town"}}}},
    {"Area", {{{"район*"}}, {{"area"}}, {{"district"}}}},
    {"Region",
     {{{"регион*"}},
      {{"област*"}},
      {{"край"}},
      {{"субъект*"}},
      {{"region"}},
      {{"state"}},
      {{"province"}}}},
    {"Country", {{{"стран*"}}, {{"государств*"}}, {{"country"}}}},
    {"Zip",
     {{{"индекс*"}},
      {{"почтов*", "индекс*"}},
      {{"zip"}},
      {{"zip", "code"}},
      {{"zipcode"}},
      {{"postal", "code"}},
      {{"post", "code"}},
      {{"postcode"}}}},
    {"Position", {{{"должност*"}}, {{"position"}}, {{"job"}}, {{"job", "title"}}, {{"title"}}}},
    {"Department",
     {{{"подраздел*"}},
      {{"структурн*", "подраздел*"}},
      {{"отдел*"}},
      {{"департамент*"}},
      {{"цех"}},
      {{"department"}},
      {{"dept"}},
      {{"division"}}}},
    {"TAMark",
     {{{"табел*"}},
      {{"учет*", "времен*"}},
      {{"урв"}},
      {{"time", "attendance"}},
      {{"timesheet"}},
      {{"ta", "mark"}},
      {{"tamark"}}}},
    {"Activate",
     {{{"актив*"}},
      {{"дат*", "актив*"}},
      {{"начал*", "действ*"}},
      {{"действ*", "с"}},
      {{"прием*"}},
      {{"дат*", "прием*"}},
      {{"activat*"}},
      {{"activation", "date"}},
      {{"valid", "from"}},
      {{"start", "date"}},
      {{"hire*"}}}},
    {"Deactivate",
     {{{"деактив*"}},
      {{"дат*", "деактив*"}},
      {{"оконч*", "действ*"}},
      {{"действ*", "по"}},
      {{"действ*", "до"}},
      {{"увольн*"}},
      {{"дат*", "увольн*"}},
      {{"deactivat*"}},
      {{"expir*"}},
      {{"valid", "to"}},
      {{"valid", "until"}},
      {{"end", "date"}},
      {{"dismiss*"}}}},
    {"Card",
     {{{"карт*"}},
      {{"#", "карт*"}},
      {{"код", "карт*"}},
      {{"пропуск*"}},
      {{"#", "пропуск*"}},
      {{"card"}},
      {{"card", "#"}},
      {{"card", "code"}},
      {{"badge"}},
      {{"rfid"}}}},
    {"Acl",
     {{{"доступ*"}},
      {{"уров*", "доступ*"}},
      {{"групп*", "доступ*"}},
      {{"прав*", "доступ*"}},
      {{"access"}},
      {{"access", "level"}},
      {{"access", "group"}},
      {{"acl"}}}},
};

bool IsNumberWord(std::string_view w) {
  return w == "#" || w == "no" || w == "nr" || w == "num" || w == "number" || w == "n" ||
         w == "номер" || w == "ном" || w == "н";
}

// The header's words in UTF-8, lower case, "ё" as "е", every number word as "#".
std::vector<std::string> Words(std::string_view cp1251) {
  std::vector<std::string> words;
  std::string word;
  // Ends the current word, if there is one. The conversion to UTF-8 waits until here because the
  // loop works on single Windows-1251 bytes, while the patterns are UTF-8.
  auto flush = [&] {
    if (word.empty()) return;
    std::string w = Cp1251ToUtf8(word);
    words.push_back(IsNumberWord(w) ? std::string(kNumber) : w);
    word.clear();
  };
  for (unsigned char c : cp1251) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // In Windows-1251 the capitals А to Я lie exactly 0x20 below their small letters, so 0xC0
    // becomes 0xE0. Ё and ё lie outside both ranges and need the next line.
    if (c >= 0xC0 && c <= 0xDF) c = static_cast<unsigned char>(c + 0x20);  // А..Я
    if (c == 0xA8 || c == 0xB8) c = 0xE5;                                  // Ё, ё -> е
    // Runs after the folding above, so testing for small letters is enough. Any other byte
    // separates words: "Ф.И.О." gives "ф", "и", "о", while "LastName" stays the single word
    // "lastname", which is why the table lists both spellings.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0xE0;
    if (letter) {
      word += static_cast<char>(c);
    } else {
      flush();
      // The sign is a separator and a word at once: "Таб.№" gives "таб" and "#", even with no
      // blank between them.
      if (c == 0xB9 || c == '#') words.emplace_back(kNumber);  // "№"
    }
  }
  // The last word has no separator after it.
  flush();
  return words;
}

// The part before the star may also be the entire word: "таб*" matches "таб" and "табельный".
// Without a star "тел" matches "тел" but not "телефон".
bool StemMatches(std::string_view stem, std::string_view word) {
  if (stem.ends_with('*')) return word.starts_with(stem.substr(0, stem.size() - 1));
  return word == stem;
}

// How many stems of `p` the words match; 0 when one of them is missing.
size_t Score(const Pattern& p, const std::vector<std::string>& words) {
  // A word that has satisfied one stem is not available to the next, so a pattern of two stems
  // needs two words in the header. Their order in the header does not matter.
  std::vector<bool> used(words.size(), false);
  for (const char* stem : p.stems) {
    bool found = false;
    for (size_t i = 0; i < words.size() && !found; ++i)
      if (!used[i] && StemMatches(stem, words[i])) used[i] = found = true;
    if (!found) return 0;
  }
  // Words are compared with the stems again here, regardless of `used`, so a repeated word is
  // allowed: "№ п/п" gives "#", "п", "п", and the second "п" passes although its stem is already
  // taken.
  if (p.whole)  // every word must be one of the stems ("№ п/п" has two)
    for (const std::string& w : words)
      if (std::none_of(p.stems.begin(), p.stems.end(),
                       [&](const char* stem) { return StemMatches(stem, w); }))
        return 0;
  // Counting stems makes the more specific pattern win over a general one.
  return p.stems.size();
}

// Puts the winning pattern into words for the profile's comments: "таб*" and "#" become "таб* + a
// number word".
std::string Describe(const Pattern& p) {
  std::string out;
  for (const char* stem : p.stems) {
    if (!out.empty()) out += " + ";
    out += std::string_view(stem) == kNumber ? "a number word" : stem;
  }
  if (p.whole) out += ", nothing else";
  return out;
}

// GuessProfile asks for these words only when the form is not kAny, so "values" is just the
// fallback.
const char* FormWords(ValueForm form) {
  switch (form) {
    case ValueForm::kInteger:
      return "integers";
    case ValueForm::kDate:
      return "dates";
    case ValueForm::kCard:
      return "card numbers";
    case ValueForm::kAny:
      break;
  }
  return "values";
}

// Takes text as the file has it and converts it, because the messages around it are UTF-8.
std::string Quoted(std::string_view cp1251) {
  return "\"" + Cp1251ToUtf8(cp1251) + "\"";
}

// The number is 0-based, like the column numbers in the profile itself.
std::string ColumnName(size_t column, const std::string& header) {
  return "column " + std::to_string(column) + " " + Quoted(header);
}

}  // namespace

// Returns a key only when one attribute has the highest score. Otherwise `key` stays empty, and
// `tied` holds the equal candidates, or nothing when no pattern matched.
HeaderReading ReadHeader(std::string_view header) {
  const std::vector<std::string> words = Words(header);
  HeaderReading reading;
  size_t best = 0;
  std::vector<std::pair<const char*, const Pattern*>> winners;
  for (const KeyWords& k : kKeyWords) {
    size_t keyBest = 0;
    const Pattern* keyPattern = nullptr;
    // The strict comparison keeps the earlier pattern when two of the same key score alike; this
    // affects the explanation, not the key.
    for (const Pattern& p : k.patterns)
      if (size_t s = Score(p, words); s > keyBest) keyBest = s, keyPattern = &p;
    // For "Место рождения", BirthDay leads at first with 1 ("рожд*"); BirthPlace then scores 2,
    // clears the list and stands alone. An equal score is added instead: "Город, область" gives
    // City and Region 1 each, so both end up in `tied`.
    if (keyBest == 0 || keyBest < best) continue;
    if (keyBest > best) winners.clear();
    best = keyBest;
    winners.emplace_back(k.key, keyPattern);
  }
  if (winners.size() == 1) {
    reading.key = winners.front().first;
    reading.words = Describe(*winners.front().second);
  } else {
    for (const auto& w : winners) reading.tied.emplace_back(w.first);
  }
  return reading;
}

// Gives the form that values under a key must have. Most attributes are free text and return kAny,
// which makes GuessProfile skip the value check.
ValueForm ValueFormOf(std::string_view key) {
  if (key == "Id") return ValueForm::kInteger;
  if (key == "BirthDay" || key == "Activate" || key == "Deactivate") return ValueForm::kDate;
  if (key == "Card") return ValueForm::kCard;
  return ValueForm::kAny;
}

// Counts the non-empty values and those that have the form, and remembers the first that does not.
// With kAny every non-empty value passes.
ValueCheck CheckValues(ValueForm form, const std::vector<std::string>& values) {
  ValueCheck check;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& v = values[i];
    // An empty field says nothing about the form, so it enters neither count.
    if (v.empty()) continue;
    ++check.checked;
    bool ok = true;
    int32_t n = 0;
    switch (form) {
      case ValueForm::kInteger:
        ok = TryStrToInt(v, n);
        break;
      case ValueForm::kDate:
        ok = LooksLikeDate(v);
        break;
      case ValueForm::kCard:
        // -1 is the result that stands for no card number.
        ok = ParseCardNumber(v) != -1;
        break;
      case ValueForm::kAny:
        break;
    }
    if (ok) {
      ++check.passed;
    } else if (check.firstBad.empty()) {
      // Empty values were skipped above, so an empty `firstBad` reliably means that no bad value
      // has been met yet.
      check.firstBad = v;
      check.firstBadIndex = i;
    }
  }
  return check;
}

// Expects `data` to hold the lines that directly follow the header, since the line numbers in the
// messages are counted from its index.
ProfileGuess GuessProfile(std::string_view header, const std::vector<std::string>& data,
                          const std::string& fileName) {
  // Split as the import splits, so that a quoted header or value counts the same columns.
  TImportProfile none;
  Row row(none);
  (void)row.ParseLine(header);
  // A copy, because the same `row` splits the data lines next and its fields are replaced.
  const std::array<std::string, kFieldCount> headers = row.RowFields;
  std::vector<std::array<std::string, kFieldCount>> rows;
  rows.reserve(data.size());
  for (const std::string& line : data) {
    (void)row.ParseLine(line);
    rows.push_back(row.RowFields);
  }
  // One past the last column with a header. With headers in columns 0 and 2 this is 3, so the gap
  // at column 1 is reported, while the unused fields after column 2 are not.
  size_t columns = 0;
  for (size_t c = 0; c < kFieldCount; ++c)
    if (!headers[c].empty()) columns = c + 1;

  ProfileGuess guess;
  // An alias: what is appended here goes straight into the comments of the result.
  std::vector<std::string>& notPlaced = guess.comments.trailing;
  // Key -> the columns whose header and values point to it, with the reason.
  std::map<std::string, std::vector<std::pair<size_t, std::string>>> claims;
  for (size_t c = 0; c < columns; ++c) {
    const std::string& h = headers[c];
    if (h.empty()) {
      notPlaced.push_back("Not placed: column " + std::to_string(c) + " has no header");
      continue;
    }
    const HeaderReading reading = ReadHeader(h);
    // No single attribute won; `tied` tells an unknown header from an ambiguous one.
    if (reading.key.empty()) {
      std::string why = "Not placed: " + ColumnName(c, h);
      if (reading.tied.empty()) {
        why += ": no attribute is known by these words";
      } else {
        why += ": its words fit ";
        for (size_t i = 0; i < reading.tied.size(); ++i)
          why += (i == 0 ? "" : i + 1 == reading.tied.size() ? " and " : ", ") + reading.tied[i];
        why += " equally";
      }
      notPlaced.push_back(why);
      continue;
    }
    std::string why = ColumnName(c, h) + ": " + reading.words;
    const ValueForm form = ValueFormOf(reading.key);
    if (form != ValueForm::kAny) {
      std::vector<std::string> values;
      values.reserve(rows.size());
      // Empty fields are passed along as well, so that an index in `values` is also the index of
      // the data line.
      for (const auto& r : rows) values.push_back(r[c]);
      const ValueCheck check = CheckValues(form, values);
      if (!check.Fits()) {
        notPlaced.push_back("Not placed: " + ColumnName(c, h) + ": the words say " + reading.key +
                            ", but only " + std::to_string(check.passed) + " of " +
                            std::to_string(check.checked) + " values are " + FormWords(form) +
                            " (" + Quoted(check.firstBad) + " in line " +
                            std::to_string(check.firstBadIndex + 2) + " is not)");
        // Leaving before the claim is recorded means that a column with unfitting values cannot
        // block another column whose header names the same attribute.
        continue;
      }
      if (check.checked == 0) {
        why += "; no values below it to check";
      } else {
        why += "; " + std::to_string(check.passed) + " of " + std::to_string(check.checked) +
               " values are " + FormWords(form);
        // A column may fit although some values fail; the first of them is then quoted in the
        // reason.
        if (check.passed < check.checked)
          why += " (" + Quoted(check.firstBad) + " in line " +
                 std::to_string(check.firstBadIndex + 2) + " is not: that line is rejected)";
      }
    }
    claims[reading.key].emplace_back(c, why);
  }

  // Runs after all columns are read, since only then is it known whether a key has rivals. The map
  // is sorted, so these messages come in the order of the keys, not of the columns.
  for (const auto& [key, columnsOfKey] : claims) {
    if (columnsOfKey.size() > 1) {
      std::string why = "Not placed: ";
      for (size_t i = 0; i < columnsOfKey.size(); ++i) {
        const size_t c = columnsOfKey[i].first;
        // Joins the names as a sentence would: two as "a and b", three as "a, b and c".
        why += (i == 0                         ? ""
                : i + 1 == columnsOfKey.size() ? " and "
                                               : ", ") +
               ColumnName(c, headers[c]);
      }
      const bool two = columnsOfKey.size() == 2;
      notPlaced.push_back(why + (two ? " both say " : " all say ") + key +
                          (two ? "; neither is taken" : "; none is taken"));
      continue;
    }
    // Finds the member by the key's text. Members without a claim keep the defaults of a new
    // profile, -1 for a column.
    for (const ProfileColumn& pc : kProfileColumns)
      if (key == pc.key) guess.profile.*pc.member = static_cast<int32_t>(columnsOfKey[0].first);
    guess.comments.keys[key] = key + ": " + columnsOfKey[0].second;
  }

  guess.comments.heading.push_back(
      "Profile guessed by lomaxit-import --guess-profile from the "
      "header line of " +
      fileName + ".");
  guess.comments.heading.push_back(
      "Columns count from 0; a key left out means the file has no such column.");
  // A guess without a name column is still returned; the heading merely says so.
  if (!guess.HasName())
    guess.comments.heading.push_back(
        "No column of last names or full names was found: the import would reject every line.");
  return guess;
}

}  // namespace lomaxit
