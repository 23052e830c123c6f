// Loaded by WebKit into the page's web process: hands the page a sealed
// answer the shell sent as bytes (a user message) as a Uint8Array of its own.
// As a script string the same answer is copied and widened in the
// application's process, copied again into this one and turned from base64
// in the page; as bytes it arrives in one message and is copied once here.
// Only sealed bytes pass: the keys and the clear text stay in the page.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>

namespace {

// The message and its reply, as the shell names them (page_scheme_gtk.cpp).
constexpr char kAnswerMessage[] = "quillmar.answer";
constexpr char kHanded[] = "handed";
constexpr char kNoPage[] = "no page";

// Calls the page's settle function with the answer, when the page in the
// main frame has one (only the app's own pages get the bridge).
bool hand_to_page(WebKitWebPage* page, const char* id, gint32 resolved, const void* data,
                  gsize size) {
  // Deprecated for frames in other processes; the page's own main frame is
  // always in this one.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* context = frame != nullptr ? webkit_frame_get_js_context(frame) : nullptr;
  if (context == nullptr) return false;
  JSCValue* settle = jsc_context_get_value(context, "__quillmarSettle");
  bool handed = false;
  if (jsc_value_is_function(settle)) {
    // Copied into an array of the script engine's own: an array buffer over
    // outside memory is refused in this process, and the shell wipes its
    // memory once this side replies.
    JSCValue* bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    gsize length = 0;
    void* into = jsc_value_typed_array_get_data(bytes, &length);
    if (into != nullptr && length == size && size > 0) std::memcpy(into, data, size);
    JSCValue* result = jsc_value_function_call(settle, G_TYPE_STRING, id, G_TYPE_INT, resolved,
                                               JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
    handed = jsc_context_get_exception(context) == nullptr;
    jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_object_unref(bytes);
  }
  g_object_unref(settle);
  g_object_unref(context);
  return handed;
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kAnswerMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  bool handed = false;
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sit)")) &&
      descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1) {
    const char* id = nullptr;
    gint32 resolved = 0;
    guint64 size = 0;
    g_variant_get(parameters, "(&sit)", &id, &resolved, &size);
    const int fd = g_unix_fd_list_get(descriptors, 0, nullptr);
    struct stat status {};
    // Mapped for reading only, and only as large as the memory is.
    if (fd >= 0 && ::fstat(fd, &status) == 0 && size > 0 &&
        static_cast<guint64>(status.st_size) == size) {
      void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (data != MAP_FAILED) {
        handed = hand_to_page(page, id, resolved, data, size);
        ::munmap(data, size);
      }
    }
    if (fd >= 0) ::close(fd);
  }
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(handed ? kHanded : kNoPage, nullptr));
  return TRUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created",
                   G_CALLBACK(+[](WebKitWebExtension*, WebKitWebPage* page, gpointer) {
                     g_signal_connect(page, "user-message-received", G_CALLBACK(on_message),
                                      nullptr);
                   }),
                   nullptr);
}
