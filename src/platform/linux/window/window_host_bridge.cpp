// The script bridge of the GTK window host. The page posts {"name", "args"} as JSON text to the
// message channel; the answer comes back as JSON text {"ok", "value" | "error"}, which the
// page-side object turns into a resolved or rejected Promise. Text both ways keeps every JSON
// shape exact without building script values by hand.
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "platform/linux/window/window_host_gtk.h"

namespace orvantix::platform::gtk {

namespace {

constexpr const char* kChannel = "orvantix";

std::string page_script(const std::vector<std::string>& names) {
    const std::string list = json::dump(json::Json(names), json::Ascii::Escape);
    return R"JS((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.)JS" +
           std::string(kChannel) + R"JS(;
  var api = {};
  )JS" + list +
           R"JS(.forEach(function (name) {
    api[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      return channel.postMessage(JSON.stringify({name: name, args: args})).then(function (text) {
        var answer = JSON.parse(text);
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      });
    };
  });
  window.orvantix = Object.freeze({api: Object.freeze(api)});
})();
)JS";
}

// The envelope travels inside the program only, so invalid UTF-8 in a result is replaced
// rather than failing an otherwise good answer.
std::string envelope(const ScriptBridge::Reply& reply) {
    json::Json out = json::Json::object();
    out["ok"] = reply.ok;
    if (reply.ok)
        out["value"] = reply.value;
    else
        out["error"] = reply.error;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ScriptBridge::Reply run_call(const ScriptBridge& bridge, const std::string& message) {
    try {
        const json::Json call = json::parse(message);
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string() ||
            !call.contains("args"))
            return {false, nullptr, "Неверный вызов операции"};
        return bridge.call(call["name"].get<std::string>(), call["args"]);
    } catch (const std::exception& e) {
        return {false, nullptr, e.what()};
    } catch (...) {
        return {false, nullptr, "Внутренняя ошибка операции"};
    }
}

// A reply still owed to the page, with the script context its answer is made in. Released on
// the loop's thread.
class OwedReply {
  public:
    OwedReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~OwedReply() {
        webkit_script_message_reply_unref(reply_);
        g_object_unref(context_);
    }
    OwedReply(const OwedReply&) = delete;
    OwedReply& operator=(const OwedReply&) = delete;

    void answer(const std::string& text) {
        JSCValue* value = jsc_value_new_string(context_, text.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

struct BridgeLink {
    std::shared_ptr<WindowState> state;
    std::shared_ptr<const ScriptBridge> bridge;
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* link = static_cast<BridgeLink*>(data);
    guarded(*link->state, [&] {
        auto owed = std::make_shared<OwedReply>(reply, jsc_value_get_context(value));
        if (!jsc_value_is_string(value)) {
            owed->answer(envelope({false, nullptr, "Неверный вызов операции"}));
            return;
        }
        char* raw = jsc_value_to_string(value);
        std::string message = raw != nullptr ? raw : "";
        g_free(raw);
        try {
            // Detached: the worker shares everything it touches, and a call may outlive the
            // window (a sign-in still running at shut-down).
            std::thread([state = link->state, bridge = link->bridge, owed,
                         message = std::move(message)]() mutable noexcept {
                try {
                    std::string text = envelope(run_call(*bridge, message));
                    // The reply is handed over whole: it must be released on the loop's thread.
                    post(state,
                         [owed = std::move(owed), text = std::move(text)] { owed->answer(text); });
                } catch (...) {
                    // Only allocation can fail here; the page then gets the automatic reply.
                }
            }).detach();
        } catch (const std::exception& e) {
            owed->answer(envelope({false, nullptr, e.what()}));
        }
    });
    return TRUE;
}

void free_link(gpointer data, GClosure*) {
    delete static_cast<BridgeLink*>(data);
}

}  // namespace

void install_bridge(WebKitUserContentManager* content, const std::shared_ptr<WindowState>& state,
                    ScriptBridge bridge) {
    const std::string source = page_script(bridge.names);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel,
                                                                           nullptr);
    auto* link = new BridgeLink{state, std::make_shared<const ScriptBridge>(std::move(bridge))};
    const std::string signal = std::string("script-message-with-reply-received::") + kChannel;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), link, free_link,
                          GConnectFlags{});
}

}  // namespace orvantix::platform::gtk
