/*
 * Answers the web view's requests on three custom schemes. Registration gives WebKit one callback
 * per scheme, and the callback passes the request to its serve function, which finds the content
 * or refuses with a status. Every answer ends in `finish`, which builds the WebKit response:
 * texts, page files and command results reach it through `finish_bytes` as a stream over memory,
 * stored files as a `RangeStream` over an open descriptor. Page and stored files are answered
 * within the callback, while a command holds its request until the handler responds.
 */
#include "app/shell/schemes.h"

#include "app/config.h"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <memory>
#include <utility>

namespace orvel::shell {

namespace {

// A part of an open file as a stream: WebKit reads a response's stream to its end, so a byte
// range has to end where the range does.
struct RangeStream {
    GInputStream parent;
    // Owned by the stream; -1 before one is given and after close.
    int fd;
    goffset offset;
    goffset left;
};
struct RangeStreamClass {
    GInputStreamClass parent_class;
};

// Expects `range_stream_init` and `range_stream_class_init` under exactly these names, and defines
// `range_stream_parent_class`, which finalize needs.
G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream * stream, void * buffer, gsize count, GCancellable *, GError ** error) {
    auto * self = reinterpret_cast<RangeStream *>(stream);
    // The cap that ends the body at the range: with 10 bytes left and room for 4096, 10 are asked
    // for.
    const gsize wanted = std::min<gsize>(count, static_cast<gsize>(self->left));
    // Zero means end of stream to GIO, so a used-up range ends here without touching the file.
    if (wanted == 0) return 0;
    ssize_t n;
    do {
        // Reads at an explicit offset, so the descriptor's own position plays no part. A signal
        // that interrupts the read only repeats it.
        n = pread(self->fd, buffer, wanted, self->offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), std::strerror(errno));
        return -1;
    }
    // Advances by what was read, not by what was wanted; after a short read the next call goes on
    // from there.
    self->offset += n;
    self->left -= n;
    return n;
}

gboolean range_stream_close(GInputStream * stream, GCancellable *, GError **) {
    auto * self = reinterpret_cast<RangeStream *>(stream);
    if (self->fd >= 0) close(self->fd);
    // Marks the descriptor as closed, since finalize calls this function again and the number may
    // belong to another file by then.
    self->fd = -1;
    return TRUE;
}

// Closes a stream that was dropped without being closed, then lets the parent class finish.
void range_stream_finalize(GObject * object) {
    range_stream_close(G_INPUT_STREAM(object), nullptr, nullptr);
    G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass * klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
    G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
}

// GObject zeroes the instance, and 0 is a valid descriptor: without -1 a stream finalized before
// it got a file would close it.
void range_stream_init(RangeStream * self) { self->fd = -1; }

// Takes over `fd`; the caller must not close it afterwards.
GInputStream * range_stream_new(int fd, goffset offset, goffset length) {
    auto * stream = static_cast<RangeStream *>(g_object_new(range_stream_get_type(), nullptr));
    stream->fd = fd;
    stream->offset = offset;
    stream->left = length;
    return G_INPUT_STREAM(stream);
}

// Takes over the reference it is given without adding one, and drops it on each way out of the
// scope.
template <class T>
struct Unref {
    void operator()(T * object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// The origin whose page may read our responses: the embedded page's, or the development
// server's in a development build.
std::string page_origin() {
    if (config::dev_server.empty()) return std::string(config::page_origin);
    return std::string(config::dev_server);
}

struct Response {
    int status = 200;
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Leaves `body` with the caller: the WebKit response holds a reference of its own, so callers may
// drop theirs on return.
void finish(WebKitURISchemeRequest * request, const Response & response, GInputStream * body, gint64 length) {
    Ref<WebKitURISchemeResponse> out(webkit_uri_scheme_response_new(body, length));
    webkit_uri_scheme_response_set_status(out.get(), static_cast<guint>(response.status), nullptr);
    if (!response.type.empty()) webkit_uri_scheme_response_set_content_type(out.get(), response.type.c_str());
    SoupMessageHeaders * headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers stand for the whole response, its type included.
    if (!response.type.empty()) soup_message_headers_append(headers, "Content-Type", response.type.c_str());
    for (const auto & [name, value] : response.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(out.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, out.get());
}

void finish_bytes(WebKitURISchemeRequest * request, Response response, std::string bytes) {
    // Taken before the move below, which leaves `bytes` without its content.
    const auto length = static_cast<gint64>(bytes.size());
    // Moved to the heap before its address is taken: a short string keeps its characters inside
    // the object, so a later move would leave the stream pointing at the old place.
    auto * copy = new std::string(std::move(bytes));
    Ref<GInputStream> body(g_memory_input_stream_new_from_data(
        copy->data(), static_cast<gssize>(copy->size()), nullptr));
    // The memory stream neither copies nor frees the bytes. Tying the string to the stream keeps
    // them valid for as long as WebKit still reads, after this function has returned.
    g_object_set_data_full(G_OBJECT(body.get()), "bytes", copy, [](gpointer p) { delete static_cast<std::string *>(p); });
    finish(request, response, body.get(), length);
}

// With an `origin` the page there may read the status and text; without one a page of another
// origin cannot.
void refuse(WebKitURISchemeRequest * request, int status, std::string text, std::string origin = {}) {
    Response response{status, "text/plain; charset=utf-8", {}};
    if (!origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", std::move(origin));
    finish_bytes(request, std::move(response), std::move(text));
}

std::optional<std::string> header(WebKitURISchemeRequest * request, const char * name) {
    SoupMessageHeaders * headers = webkit_uri_scheme_request_get_http_headers(request);
    const char * value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    if (!value) return std::nullopt;
    return std::string(value);
}

// Unknown paths get 404, and an asset that cannot be unpacked gets 500 with the reason as its
// text.
void serve_page(WebKitURISchemeRequest * request, std::span<const Asset> page) {
    const Asset * asset = find(page, webkit_uri_scheme_request_get_path(request));
    if (!asset) return refuse(request, 404, "нет такого файла");
    auto bytes = decompress(*asset);
    if (!bytes) return refuse(request, 500, bytes.error().message());
    finish_bytes(request,
                 {200,
                  std::string(mime_type(asset->path)),
                  {{"Content-Security-Policy", std::string(config::content_security_policy)}}},
                 std::move(*bytes));
}

void serve_asset(WebKitURISchemeRequest * request, const AssetScope & scope) {
    const std::string origin = page_origin();
    // The size, the type and the body below all come from this one opened file. A refusal carries
    // the origin, so the page can read why.
    auto file = scope.open(webkit_uri_scheme_request_get_path(request));
    if (!file) return refuse(request, 403, file.error().message(), origin);
    const std::uint64_t size = file->size;
    Response response{200,
                      std::string(mime_type(file->path.string())),
                      {{"Accept-Ranges", "bytes"},
                       {"Access-Control-Allow-Origin", origin},
                       {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"}}};
    // The whole file unless a range is asked for. An empty file is set apart because `size - 1` is
    // unsigned and would wrap to a huge number.
    ByteRange range{0, size == 0 ? 0 : size - 1};
    const auto asked = byte_range(header(request, "Range"), size);
    if (std::holds_alternative<Unsatisfiable>(asked)) {
        response.status = 416;
        response.type.clear();
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return finish_bytes(request, std::move(response), {});
    }
    // First and last are both inclusive. For 100 to 199 of a 1000-byte file the header reads
    // `bytes 100-199/1000` and the length below is 199 - 100 + 1 = 100.
    if (const auto * part = std::get_if<ByteRange>(&asked)) {
        range = *part;
        response.status = 206;
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                           std::to_string(range.last) + "/" + std::to_string(size));
    }
    const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
    response.headers.emplace_back("Content-Length", std::to_string(length));
    // Releasing hands the descriptor to the stream, which closes it; `file` no longer does.
    Ref<GInputStream> body(range_stream_new(file->fd.release(), static_cast<goffset>(range.first), static_cast<goffset>(length)));
    finish(request, response, body.get(), static_cast<gint64>(length));
}

void serve_ipc(WebKitURISchemeRequest * request, const IpcHandler & ipc) {
    const std::string origin = page_origin();
    // Commands come from our own page only.
    if (header(request, "Origin") != origin) return refuse(request, 403, "чужая страница");
    const std::string method = webkit_uri_scheme_request_get_http_method(request);
    // The browser's preflight question before a cross-origin POST. It is answered without calling
    // `ipc`, and without these headers the POST itself would not be sent.
    if (method == "OPTIONS") {
        return finish_bytes(request,
                            {204,
                             {},
                             {{"Access-Control-Allow-Origin", origin},
                              {"Access-Control-Allow-Methods", "POST"},
                              {"Access-Control-Allow-Headers", "Content-Type"}}},
                            {});
    }
    if (method != "POST") return refuse(request, 405, "только POST", origin);
    std::string body;
    // The stream is ours to release. A POST without a body gives null here, and the handler then
    // gets an empty string.
    if (Ref<GInputStream> in{webkit_uri_scheme_request_get_http_body(request)}) {
        char block[16384];
        for (gssize n; (n = g_input_stream_read(in.get(), block, sizeof block, nullptr, nullptr)) > 0;)
            body.append(block, static_cast<std::size_t>(n));
    }
    // Keeps the request alive until the answer, which may come after this callback has returned.
    // The reference is dropped in the responder, so that must run exactly once: a second run would
    // drop a reference it does not hold.
    g_object_ref(request);
    ipc(std::move(body), [request, origin](bool ok, std::string json) {
        finish_bytes(request,
                     {ok ? 200 : 400, "application/json", {{"Access-Control-Allow-Origin", origin}}},
                     std::move(json));
        g_object_unref(request);
    });
}

}  // namespace

void register_schemes(WebKitWebContext * context, std::span<const Asset> page, const AssetScope & scope,
                      IpcHandler ipc) {
    WebKitSecurityManager * security = webkit_web_context_get_security_manager(context);
    for (const std::string_view scheme : {config::page_scheme, config::asset_scheme, config::ipc_scheme}) {
        const std::string name(scheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        // The page calls the other two schemes from a different origin, which WebKit allows only
        // for schemes marked for CORS. The page's own scheme needs no such mark.
        if (scheme != config::page_scheme) webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    // The context owns a heap copy of the span and frees it through the destroy callback. The
    // assets it points at are not copied and must outlive the context.
    webkit_web_context_register_uri_scheme(
        context, std::string(config::page_scheme).c_str(),
        [](WebKitURISchemeRequest * request, gpointer data) {
            serve_page(request, *static_cast<std::span<const Asset> *>(data));
        },
        new std::span<const Asset>(page), [](gpointer data) { delete static_cast<std::span<const Asset> *>(data); });
    // The scope is passed by address with no destroy callback, so it stays the caller's and files
    // admitted to it later are seen here. The cast only fits the untyped pointer; the callback
    // restores the const.
    webkit_web_context_register_uri_scheme(
        context, std::string(config::asset_scheme).c_str(),
        [](WebKitURISchemeRequest * request, gpointer data) {
            serve_asset(request, *static_cast<const AssetScope *>(data));
        },
        const_cast<AssetScope *>(&scope), nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(config::ipc_scheme).c_str(),
        [](WebKitURISchemeRequest * request, gpointer data) { serve_ipc(request, *static_cast<IpcHandler *>(data)); },
        new IpcHandler(std::move(ipc)), [](gpointer data) { delete static_cast<IpcHandler *>(data); });
}

}  // namespace orvel::shell
