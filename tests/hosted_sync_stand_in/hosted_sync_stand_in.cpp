/*
 * Runs an HTTP server on the loopback interface that plays a vault sync service for tests, with
 * its state in memory. A request enters at serve, which records it, matches its path to a Route,
 * and then uses a queued fault, an answer from answer_locked, or both. Successful answers are Node
 * trees turned into text last, so that shape faults can bend them in between. Tests steer the same
 * state through the setters. mutex_ guards that state, hold_mutex_ the delayed answers and
 * listener_mutex_ the online/offline switch. Methods ending in _locked expect mutex_ to be held
 * already.
 */
#include "hosted_sync_stand_in/hosted_sync_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "loopback_server.h"

namespace quillmar::test_support {

// Everything kept for one account and vault pair. Records come into being on first mention,
// through vault_locked, so a record may exist without any stored version.
struct HostedSyncStandIn::VaultRecord {
  std::string account;
  std::string vault;
  // Empty until a seed or an upload stores something. The download route then answers 404 and the
  // account listing skips the vault.
  std::optional<Version> current;
  std::vector<Version> history;            // oldest first
  std::optional<std::string> totp_secret;  // key bytes
  bool frozen = false;
  bool rollout_enabled = true;
  // The lowest sync_schema an upload may carry. An accepted upload raises it to its own schema,
  // and set_current_schema can set it to any value.
  std::uint32_t current_schema = 0;
  // Device ids whose tokens no longer pass token_valid. Tokens issued later for the same id are
  // refused too, because the check goes by device and not by token.
  std::set<std::string, std::less<>> revoked;
  std::vector<std::pair<std::string, std::size_t>> pending_revocations;  // device, requests left
  // A version waiting to become current just before the next upload is judged, which lets a test
  // stage a lost race.
  std::optional<Version> another_device;
};

// What a token grants. The token text itself is the key in tokens_, and the token is valid only
// for this account, this vault and its own kind of header.
struct HostedSyncStandIn::TokenRecord {
  std::string account;
  std::string vault;
  std::string device_id;
  bool backup = false;  // else a device sync token
};

// A JSON answer kept as ordered members, so that the shape faults can bend
// it. Named (not file-local): the stand-in's answer record holds one.
namespace stand_in_answer {

// A kRaw node holds finished JSON text, a kObject uses members and a kArray uses items. Members
// sit in a vector and not a map, so their order is kept and the same key can appear twice.
struct Node {
  enum class Type { kRaw, kObject, kArray };
  Type type = Type::kRaw;
  std::string raw;
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;

  // Declared, not implicit: clang 14 with libstdc++ cannot work out the implicit ones of a class
  // holding pairs of itself.
  Node() = default;
  Node(Type node_type, std::string node_raw) : type(node_type), raw(std::move(node_raw)) {}

  // The library's dump does the quoting and escaping, so raw includes the surrounding quotes. The
  // value has to be valid UTF-8, because dump throws otherwise.
  static Node text(std::string_view value) {
    return {Type::kRaw, nlohmann::json(std::string(value)).dump()};
  }
  static Node integer(std::int64_t value) { return {Type::kRaw, std::to_string(value)}; }
  static Node object() { return {Type::kObject, {}}; }
  static Node array() { return {Type::kArray, {}}; }

  Node& add(std::string key, Node value) {
    members.emplace_back(std::move(key), std::move(value));
    return *this;
  }
  // Looks at direct members only and returns the first match, or null. The pointer is good until
  // members is changed.
  Node* member(std::string_view key) {
    for (auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  void remove(std::string_view key) {
    std::erase_if(members, [&](const auto& member) { return member.first == key; });
  }

  // Builds the text recursively. Raw text goes out untouched, which is how a number such as 12.0
  // or a repeated key reaches the client exactly as a fault left it.
  std::string write() const {
    switch (type) {
      case Type::kRaw:
        return raw;
      case Type::kObject: {
        std::string out = "{";
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i > 0) out += ",";
          out += nlohmann::json(members[i].first).dump() + ":" + members[i].second.write();
        }
        return out + "}";
      }
      case Type::kArray: {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i > 0) out += ",";
          out += items[i].write();
        }
        return out + "]";
      }
    }
    return raw;
  }

  // Applies `change` to every member named `key`, at any depth.
  template <typename Change>
  void each_member(std::string_view key, const Change& change) {
    // The change runs before the descent, so a value replaced by the change is itself searched
    // afterwards.
    for (auto& [name, value] : members) {
      if (name == key) change(value);
      value.each_member(key, change);
    }
    for (auto& item : items) item.each_member(key, change);
  }
};

}  // namespace stand_in_answer

namespace {

using Json = nlohmann::json;
using stand_in_answer::Node;

std::string error_body(std::string_view code) {
  return Node::object().add("error", Node::text(code)).write();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lowercase digits, high half first: 0xaf becomes "af". Upload hashes are
  // compared with this text as it is, so a client must send lowercase too.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// Returns two hex digits per requested byte, so 16 gives 32 characters. The digits are cut from a
// SHA-256 text of 64 characters, which makes 32 bytes the largest useful request.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return sha256_hex(raw).substr(0, bytes * 2);
}

std::string base64_encode(std::string_view bytes) {
  // The encoded length from libsodium counts a terminating NUL, so the string is made one longer
  // than the text and shortened after the call.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Standard alphabet with canonical padding, nothing around it.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters decode to at most three bytes. The extra 3 leaves room for a last, incomplete
  // group, so 5 characters get 6 bytes of space.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  // Encoding the result again and comparing enforces the one canonical spelling. Any text that
  // decodes but would not be written this way by base64_encode is refused.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string rfc3339_at(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Real time, used for TOTP codes. The clock given to set_clock affects only the times stamped on
// versions.
std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Codes of the current step and the steps either side are accepted.
bool code_matches(std::string_view secret, std::string_view code) {
  const std::int64_t now = unix_now();
  // With 30-second steps, a code made up to one step early or late still matches, which absorbs a
  // step change between making the code and checking it.
  for (const std::int64_t offset : {-30, 0, 30}) {
    if (totp_code_at(secret, now + offset) == code) return true;
  }
  return false;
}

// Decodes one path segment. An escape cut short, as in "%4", or with a digit that is not hex,
// gives nullopt, which match_route turns into no match. "%41" becomes "A", and a plus sign stays a
// plus sign.
std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = hex(segment[i + 1]);
    const int low = hex(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits just used; the loop's own step then passes the percent sign.
    i += 2;
  }
  return out;
}

// The result keeps two failures apart: no RouteMatch at all means an unknown path and ends as 404,
// while a RouteMatch without a route means a known path with the wrong method and ends as 405.
struct RouteMatch {
  std::optional<HostedSyncStandIn::Route> route;  // none: the method is not allowed
  std::vector<std::string> ids;                   // account, vault[, backup id]
};

// Matches the path below "/api" segment by segment, each percent-decoded.
std::optional<RouteMatch> match_route(std::string_view method, std::string_view target) {
  using Route = HostedSyncStandIn::Route;
  // The query string plays no part in routing. Without a question mark, find returns npos and the
  // whole target is kept.
  target = target.substr(0, target.find('?'));
  constexpr std::string_view kBase = "/api/";
  if (!target.starts_with(kBase)) return std::nullopt;
  target.remove_prefix(kBase.size());
  std::vector<std::string> segments;
  while (true) {
    const std::size_t slash = target.find('/');
    // Splitting comes before decoding, so an id containing "%2F" stays one segment and arrives
    // with a real slash inside it.
    auto segment = percent_decode(target.substr(0, slash));
    // Empty segments are refused, so a doubled or trailing slash makes the path unknown instead of
    // giving an empty account or vault id.
    if (!segment || segment->empty()) return std::nullopt;
    segments.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  // The shortest known paths have five segments, for example v1/sync/vaults/A/V, so the indexes up
  // to 4 used below are in range.
  if (segments.size() < 5 || segments[0] != "v1" || segments[1] != "sync") return std::nullopt;
  RouteMatch match;
  const auto pick = [&](std::optional<Route> route) -> std::optional<RouteMatch> {
    match.route = route;
    return match;
  };
  if (segments[2] == "accounts") {
    if (segments.size() != 5 || segments[4] != "vaults") return std::nullopt;
    // This is the one route with a single id. Code that reads ids[1] must rule it out first, as
    // serve and answer_locked both do.
    match.ids = {segments[3]};
    return pick(method == "GET" ? std::optional(Route::kListAccountVaults) : std::nullopt);
  }
  if (segments[2] != "vaults") return std::nullopt;
  match.ids = {segments[3], segments[4]};
  if (segments.size() == 5) {
    if (method == "GET") return pick(Route::kGetVault);
    return pick(method == "POST" ? std::optional(Route::kPostVault) : std::nullopt);
  }
  const std::string& suffix = segments[5];
  if (segments.size() == 6) {
    if (suffix == "backups") {
      if (method == "GET") return pick(Route::kListBackups);
      return pick(method == "POST" ? std::optional(Route::kPostBackup) : std::nullopt);
    }
    const bool post = method == "POST";
    if (suffix == "totp") return pick(post ? std::optional(Route::kBindTotp) : std::nullopt);
    if (suffix == "backup-credential") {
      return pick(post ? std::optional(Route::kBackupCredential) : std::nullopt);
    }
    if (suffix == "device-sync-credential") {
      return pick(post ? std::optional(Route::kDeviceSyncCredential) : std::nullopt);
    }
    return std::nullopt;
  }
  if (segments.size() == 7 && suffix == "backups") {
    if (method == "DELETE") {
      // DELETE is known only for the literal segment "old", so deleting a single backup by id is
      // an unknown path (404) and not a refused method (405). A GET for "old" is treated as a
      // backup id like any other.
      if (segments[6] != "old") return std::nullopt;
      return pick(Route::kDeleteOldBackups);
    }
    match.ids.push_back(segments[6]);
    return pick(method == "GET" ? std::optional(Route::kGetBackup) : std::nullopt);
  }
  return std::nullopt;
}

// Decides by exclusion, so a newly added kind counts as a shape fault unless it is listed here.
// kPadded counts as one too, although its effect comes later, in serve.
bool is_shape_fault(HostedSyncStandIn::Fault::Kind kind) {
  using Kind = HostedSyncStandIn::Fault::Kind;
  return kind != Kind::kStatus && kind != Kind::kHold && kind != Kind::kDrop;
}

// Bends the tree of a successful answer in place. A fault whose target member is absent changes
// nothing, yet serve has already taken it off the queue.
void apply_shape_fault(HostedSyncStandIn::Fault::Kind kind, Node& body) {
  using Kind = HostedSyncStandIn::Fault::Kind;
  switch (kind) {
    case Kind::kDuplicateKey:
      // Repeats the first member at the end, so {"vault":x} is written as {"vault":x,"vault":x}.
      // The values are equal; only the repeated key is abnormal.
      if (!body.members.empty()) body.members.push_back(body.members.front());
      break;
    case Kind::kSizeAsFloat:
      // Works on the JSON text, so 12 becomes 12.0: the same value, but no longer an integer to a
      // strict reader. The second call covers the count returned when old backups are deleted.
      body.each_member("size_bytes", [](Node& value) { value.raw += ".0"; });
      body.each_member("deleted", [](Node& value) { value.raw += ".0"; });
      break;
    case Kind::kUppercaseHash:
      body.each_member("sha256_hash", [](Node& value) {
        for (char& c : value.raw)
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      });
      break;
    case Kind::kStaleBackupReceipt:
    case Kind::kStaleVaultReceipt:
      if (Node* part = body.member(kind == Kind::kStaleBackupReceipt ? "backup" : "vault")) {
        // The replacement is a well-formed hash of other input, so only a client that compares the
        // receipt with what it sent can notice the difference.
        if (Node* hash = part->member("sha256_hash")) {
          *hash = Node::text(sha256_hex("stale:" + hash->raw));
        }
      }
      break;
    case Kind::kMissingVaultReceipt:
      body.remove("vault");
      break;
    default:
      break;
  }
}

Node download_node(const HostedSyncStandIn::Version& version) {
  Node node = Node::object();
  node.add("ciphertext_base64", Node::text(base64_encode(version.bytes)))
      .add("sha256_hash", Node::text(version.sha256_hash))
      .add("size_bytes", Node::integer(version.size_bytes))
      .add("version_tag", Node::text(version.version_tag))
      .add("updated_at", Node::text(version.updated_at));
  return node;
}

Node summary_node(const HostedSyncStandIn::Version& version) {
  Node node = Node::object();
  node.add("sha256_hash", Node::text(version.sha256_hash))
      .add("size_bytes", Node::integer(version.size_bytes))
      .add("version_tag", Node::text(version.version_tag))
      .add("updated_at", Node::text(version.updated_at));
  return node;
}

// Describes a history entry. Unlike the other two builders it carries the id and names the time
// created_at, although both names are filled from updated_at.
Node backup_node(const HostedSyncStandIn::Version& version) {
  Node node = Node::object();
  node.add("id", Node::text(version.id))
      .add("sha256_hash", Node::text(version.sha256_hash))
      .add("size_bytes", Node::integer(version.size_bytes))
      .add("version_tag", Node::text(version.version_tag))
      .add("created_at", Node::text(version.updated_at));
  return node;
}

// Hash and size are computed from the bytes here, so they agree with the content. The id stays
// unset, because only a history upload assigns one.
HostedSyncStandIn::Version make_version(std::string_view bytes, std::uint64_t generation,
                                        std::uint32_t schema, std::string version_tag,
                                        std::string updated_at) {
  HostedSyncStandIn::Version version;
  version.bytes = std::string(bytes);
  version.sha256_hash = sha256_hex(bytes);
  version.size_bytes = static_cast<std::int64_t>(bytes.size());
  version.updated_at = std::move(updated_at);
  // An empty tag falls back to the time text. It reads version.updated_at, since the parameter was
  // moved from on the line before.
  version.version_tag = version_tag.empty() ? version.updated_at : std::move(version_tag);
  version.generation = generation;
  version.schema = schema;
  return version;
}

// The upload body: every key present with its type; the vault upload also
// carries expected_previous_generation (a number or null), the history
// upload never does.
struct Upload {
  std::string bytes;
  std::string sha256_hash;
  // Empty both when the client sent null and when the body is a history upload; answer_locked
  // compares generations only when a number is present.
  std::optional<std::uint64_t> expected_previous_generation;
  std::uint64_t generation = 0;
  std::uint32_t sync_schema = 0;
  std::string version_tag;
};

enum class UploadRefusal { kNone, kInvalid, kHashMismatch };

// Fills upload and returns kNone, or returns a refusal, in which case upload may be partly filled
// and must not be used.
UploadRefusal read_upload(std::string_view body, bool vault_upload, Upload& upload) {
  // Parsing with exceptions turned off gives a discarded value for broken JSON. That value is not
  // an object, so the next check refuses it together with arrays and plain values.
  const Json json = Json::parse(body, nullptr, false);
  if (!json.is_object()) return UploadRefusal::kInvalid;
  const auto text = [&](const char* key) { return json.contains(key) && json[key].is_string(); };
  // A negative number or one with a fraction fails this test, so -1 and 1.0 are both refused as
  // invalid.
  const auto unsigned_number = [&](const char* key) {
    return json.contains(key) && json[key].is_number_unsigned();
  };
  if (!text("ciphertext_base64") || !text("sha256_hash") || !text("operation_id") ||
      !text("version_tag") || !unsigned_number("format_version") ||
      !unsigned_number("generation") || !unsigned_number("security_epoch") ||
      !unsigned_number("sync_schema") || !json.contains("rekey") || !json["rekey"].is_boolean()) {
    return UploadRefusal::kInvalid;
  }
  if (vault_upload) {
    if (!json.contains("expected_previous_generation")) return UploadRefusal::kInvalid;
    const Json& expected = json["expected_previous_generation"];
    if (expected.is_number_unsigned()) {
      upload.expected_previous_generation = expected.get<std::uint64_t>();
    } else if (!expected.is_null()) {
      return UploadRefusal::kInvalid;
    }
  } else if (json.contains("expected_previous_generation")) {
    return UploadRefusal::kInvalid;
  }
  auto bytes = base64_decode(json["ciphertext_base64"].get<std::string>());
  if (!bytes) return UploadRefusal::kInvalid;
  upload.bytes = std::move(*bytes);
  upload.sha256_hash = json["sha256_hash"].get<std::string>();
  // Compared only after the base64 text has decoded, so broken base64 is reported as invalid and a
  // hash mismatch means that the bytes arrived but differ from the hash sent with them.
  if (sha256_hex(upload.bytes) != upload.sha256_hash) return UploadRefusal::kHashMismatch;
  upload.generation = json["generation"].get<std::uint64_t>();
  upload.sync_schema = json["sync_schema"].get<std::uint32_t>();
  upload.version_tag = json["version_tag"].get<std::string>();
  return UploadRefusal::kNone;
}

}  // namespace

// An answer about to be sent. With a node set, the body is written from the tree at the last
// moment; otherwise raw goes out as it stands, as with error answers and status faults.
struct HostedSyncStandIn::Answer {
  int status = 200;
  std::string raw;  // used when there is no node
  std::optional<stand_in_answer::Node> node;

  static Answer json(stand_in_answer::Node node) { return {200, {}, std::move(node)}; }
  static Answer error(int status, std::string_view code) { return {status, error_body(code), {}}; }
  std::string body() const { return node ? node->write() : raw; }
};

HostedSyncStandIn::HostedSyncStandIn(std::string sync_token) : sync_token_(std::move(sync_token)) {
  // The handler is installed before listening starts, so the first request already finds it.
  serve_every_method(server_, [this](const httplib::Request& request, httplib::Response& response) {
    serve(request, response);
  });
  port_ = listen_on_loopback(server_, thread_);
}

HostedSyncStandIn::~HostedSyncStandIn() {
  {
    std::lock_guard lock(hold_mutex_);
    // Set under hold_mutex_ and announced before the server stops, so that a handler sleeping in a
    // hold wakes at once and joining the thread need not wait for the hold to run out.
    stopping_ = true;
  }
  hold_released_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
  // Still open only if the object is destroyed while offline.
  if (offline_hold_ >= 0) close(offline_hold_);
}

// Returns true when the requested state is reached or was already in place. On false nothing has
// switched and the call can be repeated. Vaults, tokens and queued faults survive an outage, since
// only the listener is touched.
bool HostedSyncStandIn::set_offline(bool offline) {
  std::lock_guard lock(listener_mutex_);
  if (offline == offline_) return true;
  // The port stays bound throughout: taken by the hold before the listener closes, let go only once
  // the listener is back, so no other program's socket can take it in between.
  if (offline) {
    offline_hold_ = hold_loopback_port(port_);
    if (offline_hold_ < 0) return false;
    server_.stop();
    if (thread_.joinable()) thread_.join();
    offline_ = true;
    return true;
  }
  if (!server_.bind_to_port("127.0.0.1", port_)) return false;
  // Listening runs on its own thread, and the loop below waits until the server reports that it is
  // running. Only then is the port hold closed, and only then does the caller see the server as
  // online.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
  close(offline_hold_);
  offline_hold_ = -1;
  offline_ = false;
  return true;
}

std::string HostedSyncStandIn::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/api";
}

void HostedSyncStandIn::set_sync_token(std::string token) {
  std::lock_guard lock(mutex_);
  sync_token_ = std::move(token);
}

// The device id written into tokens that the server hands out over HTTP, on binding TOTP and on
// the two credential routes. issue_device_tokens takes its own id instead.
void HostedSyncStandIn::set_code_device_id(std::string device_id) {
  std::lock_guard lock(mutex_);
  code_device_id_ = std::move(device_id);
}

std::string HostedSyncStandIn::code_device_id() const {
  std::lock_guard lock(mutex_);
  return code_device_id_;
}

void HostedSyncStandIn::set_code_attempt_limit(int limit) {
  std::lock_guard lock(mutex_);
  code_attempt_limit_ = limit;
}

// The way out of the 429 state: once the limit is reached even a right code is refused, so no
// request can reset the counter.
void HostedSyncStandIn::clear_code_failures(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (const auto it = code_failures_.find(account); it != code_failures_.end()) {
    code_failures_.erase(it);
  }
}

// Finds the record or creates it. The vector holds pointers to records, so the returned reference
// stays good when later vaults make the vector grow.
HostedSyncStandIn::VaultRecord& HostedSyncStandIn::vault_locked(std::string_view account,
                                                                std::string_view vault) {
  for (auto& record : vaults_) {
    if (record->account == account && record->vault == vault) return *record;
  }
  auto record = std::make_unique<VaultRecord>();
  record->account = std::string(account);
  record->vault = std::string(vault);
  vaults_.push_back(std::move(record));
  return *vaults_.back();
}

// The lookup for const readers. It returns null for an unknown vault and does not create one, so
// asking about a vault leaves no trace.
const HostedSyncStandIn::VaultRecord* HostedSyncStandIn::find_vault_locked(
    std::string_view account, std::string_view vault) const {
  for (const auto& record : vaults_) {
    if (record->account == account && record->vault == vault) return record.get();
  }
  return nullptr;
}

void HostedSyncStandIn::set_clock(std::function<std::int64_t()> unix_seconds) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(unix_seconds);
}

std::string HostedSyncStandIn::now_locked() const {
  // Without a clock from set_clock, real time is used. The clock function runs with mutex_ held.
  return rfc3339_at(clock_ ? static_cast<std::time_t>(clock_()) : std::time(nullptr));
}

// Replaces the current version outright, with none of the checks an upload goes through, and adds
// nothing to the history.
void HostedSyncStandIn::seed_vault(std::string_view account, std::string_view vault,
                                   std::string_view bytes, std::uint64_t generation,
                                   std::uint32_t schema, std::string version_tag) {
  std::lock_guard lock(mutex_);
  VaultRecord& record = vault_locked(account, vault);
  record.current = make_version(bytes, generation, schema, std::move(version_tag), now_locked());
  record.current_schema = schema;
}

// Creates a vault that exists but holds no version. Calling it for a known vault changes nothing.
void HostedSyncStandIn::add_vault(std::string_view account, std::string_view vault) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault);
}

void HostedSyncStandIn::bind_totp_secret(std::string_view account, std::string_view vault,
                                         std::string_view secret_base64) {
  auto secret = base64_decode(secret_base64);
  std::lock_guard lock(mutex_);
  // Text that is not canonical base64 is used as the key bytes directly. A plain secret that
  // happens to be valid base64 is therefore decoded: "MTIz" is stored as the three bytes "123".
  // current_code and wrong_code follow the same rule, so their codes fit the stored key.
  vault_locked(account, vault).totp_secret = secret.value_or(std::string(secret_base64));
}

std::optional<std::string> HostedSyncStandIn::bound_totp_secret(std::string_view account,
                                                                std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record || !record->totp_secret) return std::nullopt;
  return base64_encode(*record->totp_secret);
}

std::string HostedSyncStandIn::current_code(std::string_view secret_base64) {
  const auto secret = base64_decode(secret_base64).value_or(std::string(secret_base64));
  return totp_code_at(secret, unix_now());
}

std::string HostedSyncStandIn::wrong_code(std::string_view secret_base64) {
  const auto secret = base64_decode(secret_base64).value_or(std::string(secret_base64));
  // Unlike every code of the steps around now, so a step change meanwhile
  // cannot make it right.
  std::set<std::string> near;
  const std::int64_t now = unix_now();
  // Covers 60 seconds either way. code_matches accepts 30, so the result stays wrong even if one
  // step passes before it is used.
  for (std::int64_t step = -2; step <= 2; ++step)
    near.insert(totp_code_at(secret, now + step * 30));
  for (int candidate = 0;; ++candidate) {
    // Stays within six digits, from 100000 to 999999. The candidates run 100000, 107919, 115838
    // and so on, and the set holds at most five codes, so the search ends within six tries.
    std::string code = std::to_string(100000 + candidate * 7919 % 900000);
    if (!near.contains(code)) return code;
  }
}

// Creates one token for backup routes and one for device sync, both bound to the record's account
// and vault. Earlier tokens stay in tokens_, so issuing again does not end the older pair.
HostedSyncStandIn::TokenPair HostedSyncStandIn::issue_locked(VaultRecord& record,
                                                             std::string_view device_id) {
  TokenPair pair;
  const std::string prefix = "v2." + std::string(device_id) + ".";
  pair.backup_upload_token = prefix + random_hex(16);
  pair.device_sync_token = prefix + random_hex(16);
  tokens_[pair.backup_upload_token] = std::make_unique<TokenRecord>(
      TokenRecord{record.account, record.vault, std::string(device_id), true});
  tokens_[pair.device_sync_token] = std::make_unique<TokenRecord>(
      TokenRecord{record.account, record.vault, std::string(device_id), false});
  return pair;
}

HostedSyncStandIn::TokenPair HostedSyncStandIn::issue_device_tokens(std::string_view account,
                                                                    std::string_view vault,
                                                                    std::string_view device_id) {
  std::lock_guard lock(mutex_);
  return issue_locked(vault_locked(account, vault), device_id);
}

void HostedSyncStandIn::revoke_device(std::string_view account, std::string_view vault,
                                      std::string_view device_id) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault).revoked.emplace(device_id);
}

// Lets the next `requests` calls on this vault through and revokes the device before the one after
// them. With 2, the counter goes 2, 1, 0 over two requests and the third finds the device revoked.
// With 0, the very next request does.
void HostedSyncStandIn::revoke_device_after(std::string_view account, std::string_view vault,
                                            std::string_view device_id, std::size_t requests) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault).pending_revocations.emplace_back(std::string(device_id), requests);
}

void HostedSyncStandIn::set_writes_frozen(std::string_view account, std::string_view vault,
                                          bool frozen) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault).frozen = frozen;
}

void HostedSyncStandIn::set_rollout_enabled(std::string_view account, std::string_view vault,
                                            bool enabled) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault).rollout_enabled = enabled;
}

void HostedSyncStandIn::set_current_schema(std::string_view account, std::string_view vault,
                                           std::uint32_t schema) {
  std::lock_guard lock(mutex_);
  vault_locked(account, vault).current_schema = schema;
}

void HostedSyncStandIn::write_by_another_device_before_next_upload(std::string_view account,
                                                                   std::string_view vault,
                                                                   std::string_view bytes,
                                                                   std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  VaultRecord& record = vault_locked(account, vault);
  // The schema is taken from the record now, not when the version is swapped in. A second call
  // before an upload replaces the waiting version.
  record.another_device = make_version(bytes, generation, record.current_schema, {}, now_locked());
}

// Faults queue up per route and are used in the order added, at most one per request, so tests can
// script a series of answers.
void HostedSyncStandIn::add_fault(Route route, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_[route].push_back(std::move(fault));
}

HostedSyncStandIn::Fault HostedSyncStandIn::status_fault(int status, std::string body) {
  Fault fault;
  fault.kind = Fault::Kind::kStatus;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

// Sets only the kind. Kinds that need a value, such as a status, a hold time or a padding size,
// have their own builders beside this one.
HostedSyncStandIn::Fault HostedSyncStandIn::shape_fault(Fault::Kind kind) {
  Fault fault;
  fault.kind = kind;
  return fault;
}

HostedSyncStandIn::Fault HostedSyncStandIn::hold_fault(std::chrono::milliseconds hold) {
  Fault fault;
  fault.kind = Fault::Kind::kHold;
  fault.hold = hold;
  return fault;
}

HostedSyncStandIn::Fault HostedSyncStandIn::padding_fault(std::size_t padding) {
  Fault fault;
  fault.kind = Fault::Kind::kPadded;
  fault.padding = padding;
  return fault;
}

HostedSyncStandIn::Fault HostedSyncStandIn::drop_fault() {
  Fault fault;
  fault.kind = Fault::Kind::kDrop;
  return fault;
}

std::optional<HostedSyncStandIn::Version> HostedSyncStandIn::current(std::string_view account,
                                                                     std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return std::nullopt;
  return record->current;
}

std::vector<HostedSyncStandIn::Version> HostedSyncStandIn::history(std::string_view account,
                                                                   std::string_view vault) const {
  std::lock_guard lock(mutex_);
  const VaultRecord* record = find_vault_locked(account, vault);
  if (!record) return {};
  // Stored oldest first but returned newest first, in the same order as the list route.
  return {record->history.rbegin(), record->history.rend()};
}

std::vector<HostedSyncStandIn::Recorded> HostedSyncStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HostedSyncStandIn::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<HostedSyncStandIn::Route> HostedSyncStandIn::route_from_name(std::string_view name) {
  static const std::pair<std::string_view, Route> kNames[] = {
      {"get_vault", Route::kGetVault},
      {"post_vault", Route::kPostVault},
      {"post_backup", Route::kPostBackup},
      {"list_backups", Route::kListBackups},
      {"get_backup", Route::kGetBackup},
      {"delete_old_backups", Route::kDeleteOldBackups},
      {"bind_totp", Route::kBindTotp},
      {"backup_credential", Route::kBackupCredential},
      {"device_sync_credential", Route::kDeviceSyncCredential},
      {"list_account_vaults", Route::kListAccountVaults},
  };
  for (const auto& [text, route] : kNames) {
    if (text == name) return route;
  }
  return std::nullopt;
}

// Maps names to kinds for callers that have only text. kPadded has no name here and is reached
// through padding_fault; an unknown name gives nullopt.
std::optional<HostedSyncStandIn::Fault::Kind> HostedSyncStandIn::fault_kind_from_name(
    std::string_view name) {
  using Kind = Fault::Kind;
  static const std::pair<std::string_view, Kind> kNames[] = {
      {"status", Kind::kStatus},
      {"duplicate_key", Kind::kDuplicateKey},
      {"size_as_float", Kind::kSizeAsFloat},
      {"uppercase_hash", Kind::kUppercaseHash},
      {"stale_backup_receipt", Kind::kStaleBackupReceipt},
      {"stale_vault_receipt", Kind::kStaleVaultReceipt},
      {"missing_vault_receipt", Kind::kMissingVaultReceipt},
      {"hold", Kind::kHold},
      {"drop", Kind::kDrop},
  };
  for (const auto& [text, kind] : kNames) {
    if (text == name) return kind;
  }
  return std::nullopt;
}

// Checks a code under the account's failure limit. On false, refusal holds the answer to send. The
// counter belongs to the account and not the vault, so failures in one vault count against its
// siblings, and one success sets it back to zero.
bool HostedSyncStandIn::code_locked(std::string_view account, const std::string& secret,
                                    std::string_view code, Answer& refusal) {
  int& failures = code_failures_[std::string(account)];
  // Checked before the code itself. With a limit of 5, five wrong codes give 403 and the sixth
  // attempt gives 429, even if its code is right.
  if (failures >= code_attempt_limit_) {
    refusal = Answer::error(429, "rate_limited");
    return false;
  }
  // An empty secret means that none is bound, and it counts as a failed attempt whatever the code.
  if (!secret.empty() && code_matches(secret, code)) {
    failures = 0;
    return true;
  }
  ++failures;
  refusal = Answer::error(403, "verification_failed");
  return false;
}

// Handles every request in two stages. State changes and fault selection happen under mutex_;
// dropping, holding and sending happen after it is released, so a delayed answer does not block
// other requests or the test's own calls.
void HostedSyncStandIn::serve(const httplib::Request& request, httplib::Response& response) {
  std::optional<Fault> fault;
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is decided, so that unknown paths, refused requests and dropped
    // requests show up in requests() as well.
    requests_.push_back({request.method, request.target, request.headers, request.body});
    const auto match = match_route(request.method, request.target);
    if (!match) {
      answer = Answer::error(404, "route_not_found");
    } else if (!match->route) {
      answer = Answer::error(405, "method_not_allowed");
    } else {
      const Route route = *match->route;
      // The account listing names no vault, so it has no second id and does not count towards
      // pending revocations.
      if (route != Route::kListAccountVaults) {
        VaultRecord& record = vault_locked(match->ids[0], match->ids[1]);
        for (auto& [device, left] : record.pending_revocations) {
          if (left == 0) {
            record.revoked.insert(device);
          } else {
            --left;
          }
        }
        // Removes entries that have taken effect, along with leftover ones for a device that was
        // revoked directly in the meantime.
        std::erase_if(record.pending_revocations,
                      [&](const auto& pending) { return record.revoked.contains(pending.first); });
      }
      auto& queue = faults_[route];
      // A copy, because the fault is needed after the lock is gone. Whether it also leaves the
      // queue is decided in the branches below.
      if (!queue.empty()) fault = queue.front();
      if (fault && fault->kind == Fault::Kind::kStatus) {
        queue.pop_front();
        // answer_locked is not called, so a status fault leaves the vault's versions, tokens and
        // failure counters as they were. The same goes for a drop.
        answer = Answer{fault->status, fault->body, {}};
      } else if (fault && fault->kind == Fault::Kind::kDrop) {
        queue.pop_front();
      } else {
        // A held request is fully processed first: an upload is already stored while its client is
        // still waiting for the answer.
        answer = answer_locked(request, route, match->ids);
        if (fault && fault->kind == Fault::Kind::kHold) {
          queue.pop_front();
        } else if (fault && is_shape_fault(fault->kind)) {
          // A shape fault needs a successful answer to bend. On a refusal it stays at the front of
          // the queue for the next request on this route.
          if (answer.status >= 200 && answer.status <= 299 && answer.node) {
            queue.pop_front();
            apply_shape_fault(fault->kind, *answer.node);
          } else {
            // Clears the local copy only. Without this, a padding fault would pad the refusal and
            // then be used again later.
            fault.reset();
          }
        }
      }
    }
  }
  if (fault && fault->kind == Fault::Kind::kDrop) {
    const int socket = accepted_socket(request.local_port, request.remote_port);
    // Shuts the connection down but does not close the descriptor, which still belongs to the HTTP
    // library. The client loses the connection; the status set below would reach it only if no
    // socket was found.
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
    response.status = 500;
    return;
  }
  if (fault && fault->kind == Fault::Kind::kHold) {
    std::unique_lock lock(hold_mutex_);
    // The counter is remembered so that only a release made after this point ends the hold. If it
    // is 3 here, the wait ends when release_holds makes it 4, when the object is being destroyed,
    // or when the time is up.
    const std::uint64_t releases = releases_;
    ++holding_;
    // The condition variable serves both directions: this wakes wait_until_holding, which waits
    // for holding_ to rise above zero.
    hold_released_.notify_all();
    hold_released_.wait_for(lock, fault->hold,
                            [this, releases] { return stopping_ || releases_ != releases; });
    --holding_;
  }
  response.status = answer.status;
  std::string body = answer.body();
  // Trailing spaces are legal after a JSON value, so the body still parses and only its length
  // grows.
  if (fault && fault->kind == Fault::Kind::kPadded) body.append(fault->padding, ' ');
  response.set_content(body, "application/json");
}

// Lets a test act while an answer is being delayed. Returns false if no request is held within the
// limit.
bool HostedSyncStandIn::wait_until_holding(std::chrono::milliseconds limit) {
  std::unique_lock lock(hold_mutex_);
  return hold_released_.wait_for(lock, limit, [this] { return holding_ > 0; });
}

// Ends the holds in progress, however many there are. It is not remembered for later: a hold that
// starts afterwards waits its full time.
void HostedSyncStandIn::release_holds() {
  {
    std::lock_guard lock(hold_mutex_);
    ++releases_;
  }
  hold_released_.notify_all();
}

// Works out the real answer and makes the state changes that go with it. Checks run in a fixed
// order: sync token, then the route's credential, then the body, so a request with several
// problems reports the earliest. The account listing is handled first, by TOTP code alone, as it
// concerns no single vault.
HostedSyncStandIn::Answer HostedSyncStandIn::answer_locked(const httplib::Request& request,
                                                           Route route,
                                                           const std::vector<std::string>& ids) {
  const std::string& account = ids[0];
  Answer refusal;

  if (route == Route::kListAccountVaults) {
    if (!request.has_header("x-totp-code")) return Answer::error(401, "verification_required");
    const std::string code = request.get_header_value("x-totp-code");
    int& failures = code_failures_[account];
    if (failures >= code_attempt_limit_) return Answer::error(429, "rate_limited");
    bool verified = false;
    // The code may match the secret of any vault in the account. The failure is counted once after
    // the loop, not once per vault, so an account with three vaults does not reach its limit three
    // times as fast.
    for (const auto& record : vaults_) {
      if (record->account == account && record->totp_secret &&
          code_matches(*record->totp_secret, code)) {
        verified = true;
      }
    }
    if (!verified) {
      ++failures;
      return Answer::error(403, "verification_failed");
    }
    failures = 0;
    Node list = Node::array();
    for (const auto& record : vaults_) {
      // After verification the listing covers every vault of the account that holds a version,
      // including those with a different secret or none.
      if (record->account != account || !record->current) continue;
      Node item = Node::object();
      item.add("account_id", Node::text(record->account))
          .add("vault_id", Node::text(record->vault))
          .add("sha256_hash", Node::text(record->current->sha256_hash))
          .add("size_bytes", Node::integer(record->current->size_bytes))
          .add("version_tag", Node::text(record->current->version_tag))
          .add("updated_at", Node::text(record->current->updated_at));
      list.items.push_back(std::move(item));
    }
    Node body = Node::object();
    body.add("vaults", std::move(list));
    return Answer::json(std::move(body));
  }

  VaultRecord& record = vault_locked(account, ids[1]);
  if (!request.has_header("x-sync-token") ||
      request.get_header_value("x-sync-token") != sync_token_) {
    return Answer::error(401, "sync_token_invalid");
  }

  if (route == Route::kBindTotp) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("totp_code") || !body["totp_code"].is_string() ||
        !body.contains("totp_secret_base64") || !body["totp_secret_base64"].is_string()) {
      return Answer::error(400, "invalid_request");
    }
    const auto secret = base64_decode(body["totp_secret_base64"].get<std::string>());
    if (!secret || secret->empty()) return Answer::error(400, "invalid_request");
    // The code must come from the secret being bound, which shows that the client really holds it
    // before it is stored.
    if (!code_locked(account, *secret, body["totp_code"].get<std::string>(), refusal)) {
      return refusal;
    }
    // Replacing a bound secret with a different one needs a second code, made from the old secret
    // and sent in the header. Binding the same secret again skips this and simply yields a new
    // token pair.
    if (record.totp_secret && *record.totp_secret != *secret) {
      if (!request.has_header("x-totp-code")) return Answer::error(403, "totp_already_bound");
      if (!code_locked(account, *record.totp_secret, request.get_header_value("x-totp-code"),
                       refusal)) {
        return refusal;
      }
    }
    record.totp_secret = *secret;
    const TokenPair pair = issue_locked(record, code_device_id_);
    Node answer = Node::object();
    answer.add("backup_upload_token", Node::text(pair.backup_upload_token))
        .add("device_sync_token", Node::text(pair.device_sync_token));
    return Answer::json(std::move(answer));
  }

  // Which credentials the route takes.
  const bool takes_device = route == Route::kGetVault;
  // Routes in neither group, such as uploading a vault or fetching a single backup, take only a
  // TOTP code.
  const bool takes_backup = route == Route::kPostBackup || route == Route::kListBackups ||
                            route == Route::kDeleteOldBackups;
  // A token passes only if it is known, is of the right kind, was issued for this account and
  // vault, and its device is not revoked. A missing token and a revoked one get the same answer.
  const auto token_valid = [&](const char* header, bool backup) {
    const auto it = tokens_.find(request.get_header_value(header));
    return it != tokens_.end() && it->second->backup == backup &&
           it->second->account == record.account && it->second->vault == record.vault &&
           !record.revoked.contains(it->second->device_id);
  };
  // A token header decides the matter alone: if it is wrong, the request is refused even when a
  // valid TOTP code came with it. On routes that do not take the token, its header is ignored.
  if (takes_device && request.has_header("x-device-sync-token")) {
    if (!token_valid("x-device-sync-token", false)) {
      return Answer::error(403, "verification_failed");
    }
  } else if (takes_backup && request.has_header("x-backup-token")) {
    if (!token_valid("x-backup-token", true)) return Answer::error(403, "verification_failed");
  } else if (request.has_header("x-totp-code")) {
    if (!code_locked(account, record.totp_secret.value_or(std::string()),
                     request.get_header_value("x-totp-code"), refusal)) {
      return refusal;
    }
  } else {
    return Answer::error(401, "verification_required");
  }

  switch (route) {
    case Route::kGetVault:
      if (!record.current) return Answer::error(404, "not_found");
      return Answer::json(download_node(*record.current));

    case Route::kPostVault:
    case Route::kPostBackup: {
      // Happens before the body is read, so even an upload refused as malformed leaves the other
      // device's version as current.
      if (record.another_device) {
        record.current = std::move(record.another_device);
        // Moving from an optional leaves it engaged, so without the reset the next upload would
        // swap in an emptied version.
        record.another_device.reset();
      }
      Upload upload;
      switch (read_upload(request.body, route == Route::kPostVault, upload)) {
        case UploadRefusal::kInvalid:
          return Answer::error(400, "invalid_request");
        case UploadRefusal::kHashMismatch:
          return Answer::error(400, "sha256_mismatch");
        case UploadRefusal::kNone:
          break;
      }
      if (record.frozen) return Answer::error(423, "sync_write_frozen");
      // Only schema 0 gets through while the rollout is off.
      if (!record.rollout_enabled && upload.sync_schema >= 1) {
        return Answer::error(426, "sync_schema_v1_rollout_not_enabled");
      }
      // An upload with schema 1 to a vault at 2 is refused, and the answer tells the client to
      // expect 2. An equal or higher schema passes.
      if (upload.sync_schema < record.current_schema) {
        Node body = Node::object();
        body.add("error", Node::text("sync_schema_upgrade_required"))
            .add("current_schema", Node::integer(record.current_schema));
        return {409, {}, std::move(body)};
      }
      // With generation 7 stored, an upload expecting 6 conflicts, and so does any number while
      // the vault is empty. History uploads never carry an expectation, so they replace the
      // current version without this check.
      if (route == Route::kPostVault && upload.expected_previous_generation &&
          (!record.current || record.current->generation != *upload.expected_previous_generation)) {
        return Answer::error(409, "sync_conflict");
      }
      Version version = make_version(upload.bytes, upload.generation, upload.sync_schema,
                                     upload.version_tag, now_locked());
      record.current_schema = upload.sync_schema;
      record.current = version;
      Node body = Node::object();
      if (route == Route::kPostVault) {
        body.add("vault", summary_node(version));
        return Answer::json(std::move(body));
      }
      // Assigned after the copy into record.current, so only the history entry and its receipt
      // carry the id. The counter is shared by all vaults, which keeps ids distinct across them.
      version.id = "backup-" + std::to_string(next_backup_id_++);
      record.history.push_back(version);
      body.add("backup", backup_node(version)).add("vault", summary_node(version));
      return Answer::json(std::move(body));
    }

    case Route::kListBackups: {
      Node list = Node::array();
      for (auto it = record.history.rbegin(); it != record.history.rend(); ++it) {
        list.items.push_back(backup_node(*it));
      }
      Node body = Node::object();
      body.add("backups", std::move(list));
      return Answer::json(std::move(body));
    }

    case Route::kGetBackup: {
      for (const Version& version : record.history) {
        if (version.id == ids[2]) return Answer::json(download_node(version));
      }
      return Answer::error(404, "not_found");
    }

    case Route::kDeleteOldBackups: {
      const Json body = Json::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("keep_latest") ||
          !body["keep_latest"].is_number_unsigned()) {
        return Answer::error(400, "invalid_request");
      }
      const auto keep = body["keep_latest"].get<std::uint64_t>();
      std::int64_t deleted = 0;
      // Removes from the front, where the oldest entries are. With 5 backups and keep_latest 2,
      // three are deleted; with 5 or more to keep, none are, and the answer is 0.
      while (record.history.size() > keep) {
        record.history.erase(record.history.begin());
        ++deleted;
      }
      Node answer = Node::object();
      answer.add("deleted", Node::integer(deleted));
      return Answer::json(std::move(answer));
    }

    case Route::kBackupCredential:
    case Route::kDeviceSyncCredential: {
      // Both routes return the full pair, whichever credential was asked for. The request got this
      // far with a valid TOTP code, since neither route accepts a token.
      const TokenPair pair = issue_locked(record, code_device_id_);
      Node answer = Node::object();
      answer.add("backup_upload_token", Node::text(pair.backup_upload_token))
          .add("device_sync_token", Node::text(pair.device_sync_token));
      return Answer::json(std::move(answer));
    }

    // The account listing and the TOTP binding have already returned above, so they have no case
    // of their own here.
    default:
      break;
  }
  return Answer::error(404, "route_not_found");
}

}  // namespace quillmar::test_support
