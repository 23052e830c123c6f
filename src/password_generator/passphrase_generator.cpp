/*
 * Builds a passphrase from randomly drawn list words, with an optional digit and symbol group
 * before or after them, and rates it. generate_passphrase validates the configuration, loads the
 * words, then draws in a fixed order: words, digit, symbol, position. A scripted random source has
 * to supply its bytes in that order. The words are views into the constant list text and are
 * copied only when append_word writes them into the result. Entropy is added up from the choices
 * made, not measured on the finished text.
 */
#include "password_generator/passphrase_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/json/codec.h"

namespace quillmar::json {

// The tuple order is also the order of the JSON array form, so moving an entry changes how array
// input is read even though the keys stay the same.
template <>
struct Describe<PassphraseGeneratorConfig> {
  using T = PassphraseGeneratorConfig;
  static constexpr std::string_view name = "struct PassphraseGeneratorConfig";
  static constexpr auto fields = std::make_tuple(
      required("wordCount", &T::word_count), required("separator", &T::separator),
      required("capitalizeWords", &T::capitalize_words),
      required("lowercaseWords", &T::lowercase_words), required("addNumber", &T::add_number),
      required("addSymbol", &T::add_symbol), required("affixPosition", &T::affix_position),
      required("language", &T::language));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE_STORED_TYPE(PassphraseGeneratorConfig)

namespace {

// One word per line, each line ended by a line feed: 229 words, 1,557 bytes.
constexpr std::string_view english_words =
    "anchor\napple\napricot\narcher\narctic\narrow\natlas\nautumn\nbamboo\nbeacon\nberry\n"
    "birch\nblossom\nbluebird\nbridge\nbreeze\nbrook\ncactus\ncamera\ncandle\ncanyon\n"
    "cedar\ncherry\ncinder\ncitrus\ncloud\nclover\ncomet\ncoral\ncosmos\ncrystal\ndahlia\n"
    "dawn\ndelta\ndesert\ndrift\neagle\nearth\nember\nemerald\nfalcon\nfern\nfield\n"
    "firefly\nfjord\nforest\nfountain\nfoxglove\nfrost\ngalaxy\ngarden\nginger\nglacier\n"
    "golden\ngranite\ngrape\nharbor\nhazel\nheron\nhickory\nhorizon\nisland\nivy\njasmine\n"
    "juniper\nkestrel\nkiwi\nlagoon\nlantern\nlark\nlaurel\nlemon\nlotus\nlunar\nmaple\n"
    "marble\nmeadow\nmeteor\nmint\nmirror\nmoon\nmoss\nmountain\nnectar\nnight\nnova\n"
    "oasis\nocean\nolive\nonyx\norchid\notter\npeach\npearl\npepper\npine\nplanet\nplum\n"
    "prairie\nquartz\nrain\nraven\nreef\nriver\nrobin\nrose\nsaffron\nsage\nsapphire\n"
    "scarlet\nshadow\nshore\nsilver\nsky\nsnow\nsolar\nsparrow\nspring\nspruce\nstar\n"
    "stone\nstorm\nsummit\nsunrise\nsunset\nthistle\nthunder\ntiger\ntopaz\ntulip\nvalley\n"
    "violet\nwillow\nwind\nwinter\nwren\nzephyr\nacorn\nalpine\namber\namethyst\naspen\n"
    "azalea\nbadger\nbayou\nbeech\nbellflower\nblizzard\nbramble\nbuttercup\ncardinal\n"
    "celadon\nchestnut\ncirrus\ncoast\ncopper\ncotton\ncrane\ncreek\ndaffodil\ndove\ndune\n"
    "elm\nevergreen\nfeather\nfinch\nflame\nflint\ngardenia\ngarnet\ngeyser\nginkgo\n"
    "glade\nharvest\nheather\nibis\nindigo\niris\njade\nlake\nlavender\nlichen\nlilac\n"
    "lily\nlynx\nmagnolia\nmarine\nmarsh\nmercury\nmist\nmonarch\nnebula\noat\nopal\n"
    "orange\nosprey\npalm\npansy\npebble\npetal\npinecone\npoppy\nprimrose\nrainbow\n"
    "redwood\nripple\nrosemary\nsand\nsequoia\nshell\nslate\nsnowdrop\nsorrel\nstarlight\n"
    "sunflower\ntamarind\nteal\ntimber\ntrail\ntrillium\number\nvermilion\nvine\n"
    "waterfall\nwheat\nwildflower\nwoodland\nyarrow\nzinnia\n";

// The range from tab to carriage return is bytes 9 to 13, so a list with CR LF line ends loses the
// CR when its lines are trimmed.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Narrows the view without copying, so the result still points into the caller's text. A line of
// nothing but spaces comes back empty.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The language is not checked here: passphrase_words refuses it afterwards, so a bad word count is
// reported before a bad language.
Status validate(const PassphraseGeneratorConfig& config) {
  if (config.word_count < 3 || config.word_count > passphrase_max_words) {
    return fail(fmt::format("口令单词数量必须在 3 至 {} 之间", passphrase_max_words));
  }
  // The limit is 8 characters, not bytes, and an empty separator passes, which runs the words
  // together.
  if (auto s = validate_custom_symbols(config.separator, 8, "分隔符"); !s) return s;
  // append_word tests lowercase_words first, so with both flags set capitalisation would be
  // silently ignored.
  if (config.capitalize_words && config.lowercase_words) {
    return fail("首字母大写和全部小写不能同时启用");
  }
  const auto& position = config.affix_position;
  if (position != "prefix" && position != "suffix" && position != "random") {
    return fail("数字或符号位置无效");
  }
  return {};
}

void append_word(SecretString& out, std::string_view word,
                 const PassphraseGeneratorConfig& config) {
  // With neither flag set the word is copied as the list spells it. With capitalize_words the tail
  // is lowered too, so "oCEAN" would become "Ocean".
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (config.lowercase_words) {
      c = to_lower(c);
    } else if (config.capitalize_words) {
      c = i == 0 ? to_upper(c) : to_lower(c);
    }
    out.push_back(c);
  }
}

// Validation leaves no failing draw: the list and the affix sets are never empty.
std::size_t draw(std::size_t n, const RandomSource& random) {
  return *secure_random_index(n, random);
}

}  // namespace

Result<std::vector<std::string_view>> passphrase_words_from_text(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim_ascii(text.substr(0, end));
    // A last line without a line feed gives npos and uses up the rest of the text. Otherwise the
    // line feed is removed as well, so every pass shortens the text and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // One other byte drops the whole line, so "ice-cap" is not kept in part. Duplicates stay: a
    // word listed twice would be drawn twice as often and counted twice in the entropy.
    if (!line.empty() && std::all_of(line.begin(), line.end(), is_ascii_letter)) {
      words.push_back(line);
    }
  }
  if (words.empty()) return fail("本地口令词库为空");
  return words;
}

Result<std::vector<std::string_view>> passphrase_words(std::string_view language) {
  if (language != "en") return fail("当前版本仅提供本地英文词库");
  // The list is parsed again on each call; the views stay valid after it because the text is a
  // constant.
  return passphrase_words_from_text(english_words);
}

Result<GeneratedPassword> generate_passphrase(const PassphraseGeneratorConfig& config,
                                              const RandomSource& random) {
  if (auto s = validate(config); !s) return Err{std::move(s).error()};
  auto words = passphrase_words(config.language);
  if (!words) return Err{std::move(words).error()};

  const auto count = static_cast<std::size_t>(config.word_count);
  SecretString body;
  // The longest built-in word has 10 letters, so body need not grow while it is filled. Four words
  // with a one-byte separator reserve 4 * 11 + 2 + 1 = 47 bytes and use at most 43.
  body.reserve(count * (10 + config.separator.size()) + 2 + config.separator.size());
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) body.append(config.separator);
    append_word(body, (*words)[draw(words->size(), random)], config);
  }

  SecretString affix;
  if (config.add_number) affix.push_back(digit_chars[draw(digit_chars.size(), random)]);
  if (config.add_symbol) {
    affix.push_back(default_symbol_chars[draw(default_symbol_chars.size(), random)]);
  }

  // Four words from 229 give 4 * 7.84 = 31.4 bits; a digit and a symbol raise that to 39.2, still
  // "weak", and a random position to 40.2, which is "fair".
  double bits = std::log2(static_cast<double>(words->size())) * static_cast<double>(count);
  if (config.add_number) bits += std::log2(10.0);
  // 23 is the length of default_symbol_chars and must change with it.
  if (config.add_symbol) bits += std::log2(23.0);
  // Without an affix the position has no effect: no draw is spent on it, no bit is counted and no
  // extra separator is added.
  if (affix.empty()) return rate_generated(std::move(body), bits);

  bool suffix = config.affix_position == "suffix";
  if (config.affix_position == "random") {
    // Half of all 32-bit values are odd, so the parity is an even choice without redrawing and is
    // worth exactly one bit.
    suffix = random_u32(random) % 2 == 1;
    bits += 1;
  }
  SecretString value;
  value.reserve(body.size() + config.separator.size() + affix.size());
  value.append(suffix ? body.view() : affix.view());
  value.append(config.separator);
  value.append(suffix ? affix.view() : body.view());
  return rate_generated(std::move(value), bits);
}

}  // namespace quillmar
