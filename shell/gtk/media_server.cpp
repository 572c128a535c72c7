/*
 * Serves output files to the page over loopback HTTP with libsoup. start picks the token and
 * scope, registers one handler for every path, and listens on a free IPv4 port. handle checks each
 * request, maps the file, and answers with the whole file, a byte range, or a refusal.
 * MediaServerAccess is a friend so the C callback can read the private token and scope.
 */
#include "shell/gtk/media_server.h"

#include <libsoup/soup.h>

#include "shell/media_scope.h"
#include "shell/policy.h"

namespace shell::gtk {

struct MediaServerAccess {
  static void handle(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    auto* self = static_cast<MediaServer*>(data);
    const char* method = soup_server_message_get_method(msg);
    if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    // The path as sent, still percent-encoded: the scope check decodes it one segment at a time.
    const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
    // With no scope every request is 404, before the path is examined.
    if (!self->output_root_) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    // Checks the leading token and that the path lies under the output folder. A refusal's kind
    // picks the status through http_status.
    const auto file = resolve_media_request(raw ? raw : "", self->token_, *self->output_root_);
    if (!file) {
      soup_server_message_set_status(msg, http_status(file.error()), nullptr);
      return;
    }
    GError* error = nullptr;
    // A missing or unreadable file is answered 403 after the error is freed.
    GMappedFile* mapped = g_mapped_file_new(file->c_str(), FALSE, &error);
    if (!mapped) {
      g_error_free(error);
      soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
      return;
    }
    GBytes* whole = g_mapped_file_get_bytes(mapped);
    // The GBytes holds its own reference to the mapping, so the bytes stay valid until whole is
    // released.
    g_mapped_file_unref(mapped);
    const auto size = static_cast<std::uint64_t>(g_bytes_get_size(whole));

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(headers, std::string(media_content_type(*file)).c_str(), nullptr);

    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    const char* range_header = soup_message_headers_get_one(request, "Range");
    const auto range =
        parse_range(range_header ? std::optional<std::string_view>(range_header) : std::nullopt, size);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    switch (range.kind) {
      case RangeAnswer::unsatisfiable: {
        const std::string value = "bytes */" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", value.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        break;
      }
      case RangeAnswer::partial: {
        // A slice of the mapping: no copy, however large the file.
        GBytes* part =
            g_bytes_new_from_bytes(whole, range.range.first, range.range.last - range.range.first + 1);
        soup_message_body_append_bytes(body, part);
        g_bytes_unref(part);
        const std::string value = "bytes " + std::to_string(range.range.first) + "-" +
                                  std::to_string(range.range.last) + "/" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", value.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
        break;
      }
      case RangeAnswer::whole:
        soup_message_body_append_bytes(body, whole);
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        break;
    }
    // Dropped on every branch; appending took its own reference.
    g_bytes_unref(whole);
  }
};

std::expected<MediaServer*, std::string> MediaServer::start(
    std::optional<std::filesystem::path> output_root) {
  auto* self = new MediaServer();
  self->token_ = random_token();
  self->output_root_ = std::move(output_root);
  self->server_ = soup_server_new("server-header", nullptr, nullptr);
  soup_server_add_handler(self->server_, nullptr, &MediaServerAccess::handle, self, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose. On failure the half-built server is released and only the error
  // text comes back.
  if (!soup_server_listen_local(self->server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = error->message;
    g_error_free(error);
    g_object_unref(self->server_);
    delete self;
    return std::unexpected("cannot start the media server: " + text);
  }
  GSList* uris = soup_server_get_uris(self->server_);
  // The bound port is read from the first listening URI. With none, port_ stays 0.
  if (uris) self->port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return self;
}

std::string MediaServer::base_url() const { return media_origin(port_) + "/" + token_; }

}  // namespace shell::gtk
