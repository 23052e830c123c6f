// Loaded by WebKit into the page's web process: hands the page a sealed
// answer the shell sent in shared memory (a user message with its
// descriptor), piece by piece, each as a Uint8Array. A message may hand over
// only some pieces, the first ones sealed while the shell seals the rest. As a script
// string the same answer is copied and widened in the application's process,
// copied again into this one and turned from base64 in the page; as bytes it
// is copied once here, and the page starts opening the first pieces while
// this side copies the later ones. Only sealed bytes pass: the keys and the
// clear text stay in the page.
#include <errno.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

// The message and its reply, as the shell names them (page_scheme_gtk.cpp).
constexpr char kAnswerMessage[] = "quillmar.answer";
constexpr char kHanded[] = "handed";
constexpr char kNoPage[] = "no page";

// Every piece's nonce and tag.
constexpr guint64 kPieceOverhead = 12 + 16;
// More pieces than any answer that fits in memory has.
constexpr gsize kMostPieces = 1 << 20;

bool read_fully(int fd, void* into, gsize size, guint64 at) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<gsize>(got);
    at += static_cast<guint64>(got);
  }
  return true;
}

// One array of the script engine's own for every piece of an answer, kept
// from one message to the next: an array buffer over outside memory is
// refused in this process, and the page's decryption takes its own copy of
// the bytes within the call, so each piece after the first is read into warm
// memory, and the page's heap is not asked for a fresh megabyte each time.
// Only sealed bytes are ever in it. This process's main thread only.
struct Room {
  JSCContext* context = nullptr;
  JSCValue* array = nullptr;
  JSCValue* buffer = nullptr;
  void* data = nullptr;
  gsize length = 0;

  void clear() {
    g_clear_object(&buffer);
    g_clear_object(&array);
    g_clear_object(&context);
    data = nullptr;
    length = 0;
  }
  // Room for `size` bytes in `context`'s heap.
  bool ready(JSCContext* in, gsize size) {
    if (context == in && length >= size && data != nullptr) return true;
    clear();
    context = JSC_CONTEXT(g_object_ref(in));
    array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    buffer = array != nullptr ? jsc_value_typed_array_get_buffer(array) : nullptr;
    gsize got = 0;
    data = array != nullptr ? jsc_value_typed_array_get_data(array, &got) : nullptr;
    length = got;
    if (buffer == nullptr || data == nullptr || length < size) {
      clear();
      return false;
    }
    return true;
  }
};
Room room;

// Calls the page's settle function with pieces [begin, end) of the answer
// (`sizes` bytes each of `count`, one after the other in `fd`), when the page
// in the main frame has one (only the app's own pages get the bridge).
bool hand_to_page(WebKitWebPage* page, const char* id, gint32 resolved, int fd,
                  const guint64* sizes, gsize count, gsize begin, gsize end) {
  // Deprecated for frames in other processes; the page's own main frame is
  // always in this one.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = frame != nullptr ? webkit_frame_get_js_context(frame) : nullptr;
  if (context == nullptr) return false;
  JSCValue* settle = jsc_context_get_value(context, "__quillmarSettle");
  bool handed = jsc_value_is_function(settle);
  // Sized for the answer's largest piece, so its later messages fit too.
  guint64 largest = 0;
  for (gsize k = 0; k < count; ++k) largest = sizes[k] > largest ? sizes[k] : largest;
  handed = handed && room.ready(context, largest);
  guint64 at = 0;
  for (gsize k = 0; k < begin; ++k) at += sizes[k];
  for (gsize k = begin; handed && k < end; ++k) {
    handed = read_fully(fd, room.data, sizes[k], at);
    at += sizes[k];
    if (!handed) break;
    JSCValue* bytes = jsc_value_new_typed_array_with_buffer(room.buffer, JSC_TYPED_ARRAY_UINT8, 0,
                                                            static_cast<gssize>(sizes[k]));
    JSCValue* result = jsc_value_function_call(
        settle, G_TYPE_STRING, id, G_TYPE_INT, resolved, JSC_TYPE_VALUE, bytes, G_TYPE_INT,
        static_cast<gint>(k), G_TYPE_INT, static_cast<gint>(count), G_TYPE_NONE);
    handed = jsc_context_get_exception(context) == nullptr;
    jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_object_unref(bytes);
  }
  // The answer's last piece given, or the hand-over failed: the room goes.
  if (!handed || end == count) room.clear();
  g_object_unref(settle);
  g_object_unref(context);
  return handed;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kAnswerMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  bool handed = false;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sitatuu)")) &&
      descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1) {
    const char* id = nullptr;
    gint32 resolved = 0;
    guint64 size = 0;
    GVariant* pieces = nullptr;
    guint32 begin = 0;
    guint32 end = 0;
    g_variant_get(parameters, "(&sit@atuu)", &id, &resolved, &size, &pieces, &begin, &end);
    gsize count = 0;
    const auto* sizes =
        static_cast<const guint64*>(g_variant_get_fixed_array(pieces, &count, sizeof(guint64)));
    // Read only as far as the memory is, in pieces that each hold a seal.
    guint64 total = 0;
    bool whole = count > 0 && count < kMostPieces && begin < end && end <= count;
    for (gsize k = 0; whole && k < count; ++k) {
      whole = sizes[k] >= kPieceOverhead && sizes[k] <= G_MAXINT32 && sizes[k] <= size - total;
      if (whole) total += sizes[k];
    }
    const int fd = g_unix_fd_list_get(descriptors, 0, nullptr);
    struct stat status {};
    if (whole && total == size && fd >= 0 && ::fstat(fd, &status) == 0 &&
        static_cast<guint64>(status.st_size) == size) {
      handed = hand_to_page(page, id, resolved, fd, sizes, count, begin, end);
    }
    if (fd >= 0) ::close(fd);
    g_variant_unref(pieces);
  }
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(handed ? kHanded : kNoPage, nullptr));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(
      extension, "page-created",
      G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
        g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
        // A new document: the room, left by an answer cut short,
        // does not keep the last one's script context alive.
        g_signal_connect(page, "document-loaded",
                         G_CALLBACK(+[](WebKitWebPage*, gpointer) { room.clear(); }), nullptr);
      }),
      nullptr);
}
