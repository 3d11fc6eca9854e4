// The window host on GTK 3 and WebKitGTK. Every GTK and WebKit call happens on the loop's
// thread; other threads reach it through `post`.
#include "platform/window_host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/linux/window/window_host_gtk.h"
#include "platform/unique_fd.h"

namespace orvantix::platform {

namespace gtk {

void WindowState::mark_gone() {
    std::lock_guard lock(mu);
    gone = true;
    for (const auto& e : pending) {
        if (!e->done) {
            e->done = true;
            e->error = "Окно закрыто";
        }
    }
    pending.clear();
    cv.notify_all();
}

void WindowState::fail(std::exception_ptr error) {
    {
        std::lock_guard lock(mu);
        if (!loop_error)
            loop_error = std::move(error);
    }
    if (loop_running) {
        loop_running = false;
        gtk_main_quit();
    }
}

namespace {

struct Posted {
    std::shared_ptr<WindowState> state;
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    guarded(*p->state, p->fn);
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

}  // namespace

void queue(const std::shared_ptr<WindowState>& state, std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{state, std::move(fn)}, free_posted);
}

void post(const std::shared_ptr<WindowState>& state, std::function<void()> fn) {
    if (state->on_loop_thread()) {
        guarded(*state, fn);
        return;
    }
    // Queued, never run here: g_main_context_invoke would run it on this thread while the
    // loop is not running.
    queue(state, std::move(fn));
}

}  // namespace gtk

namespace {

using gtk::WindowState;

// Signal data owning a reference to the state; freed with the connection.
std::shared_ptr<WindowState>* hold(const std::shared_ptr<WindowState>& state) {
    return new std::shared_ptr<WindowState>(state);
}
void release(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<WindowState>*>(data);
}
WindowState& state_of(gpointer data) {
    return **static_cast<std::shared_ptr<WindowState>*>(data);
}

bool closing_allowed(WindowState& s) {
    // Every handler is asked, as the event's subscribers all are.
    bool allowed = true;
    for (const auto& handler : s.closing_handlers) {
        if (!handler())
            allowed = false;
    }
    return allowed;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowState& s = state_of(data);
    bool keep = true;
    gtk::guarded(s, [&] { keep = !closing_allowed(s); });
    return keep ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    WindowState& s = state_of(data);
    s.window = nullptr;
    s.view = nullptr;
    s.mark_gone();
    if (s.loop_running) {
        s.loop_running = false;
        gtk_main_quit();
    }
}

// As high as asked where the monitor's work area allows, else as high as the work area with the
// manager's frame (the page scrolls); the frame's top then comes to the work area's top. Asked
// at each configure, so the window follows a panel or a monitor that changes.
void fit_to_work_area(WindowState& s) {
    if (s.window == nullptr || s.full_height <= 0 || !gtk_widget_get_mapped(s.window))
        return;
    GdkWindow* gdk = gtk_widget_get_window(s.window);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (monitor == nullptr)
        return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(s.window), &width, &height);
    const int decoration = std::max(0, frame.height - height);
    const int fitting = std::min(s.full_height, area.height - decoration);
    if (fitting <= 0)
        return;
    // Asked once per change of the work area, so a manager that keeps its own size is not
    // asked again at each of its answers.
    if (fitting != s.fitted_height) {
        s.fitted_height = fitting;
        gtk_window_set_default_size(GTK_WINDOW(s.window), width, fitting);
        gtk_window_resize(GTK_WINDOW(s.window), width, fitting);
    }
    if (frame.y < area.y || frame.y + fitting + decoration > area.y + area.height)
        gtk_window_move(GTK_WINDOW(s.window), frame.x, area.y);
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    WindowState& s = state_of(data);
    gtk::guarded(s, [&] { fit_to_work_area(s); });
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    WindowState& s = state_of(data);
    std::lock_guard lock(s.mu);
    if (!s.load_failed)
        s.loaded = true;
    s.cv.notify_all();
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    WindowState& s = state_of(data);
    std::lock_guard lock(s.mu);
    s.load_failed = true;
    s.cv.notify_all();
    return FALSE;  // WebKit still shows its error page
}

// A page request on its way: an evaluation, or a snapshot when `file` is set.
struct PageRequest {
    std::shared_ptr<WindowState> state;
    std::shared_ptr<gtk::Evaluation> evaluation;
    std::filesystem::path file;
};

// Hands a request its outcome, unless the window went first and answered it already.
void settle(const PageRequest& call, json::Json value, std::optional<std::string> failure) {
    WindowState& s = *call.state;
    std::lock_guard lock(s.mu);
    auto& e = *call.evaluation;
    if (e.done)
        return;
    e.done = true;
    e.value = std::move(value);
    e.error = std::move(failure);
    std::erase(s.pending, call.evaluation);
    s.cv.notify_all();
}

json::Json script_value(JSCValue* value) {
    if (jsc_value_is_undefined(value) || jsc_value_is_null(value))
        return nullptr;
    char* text = jsc_value_to_json(value, 0);
    if (text == nullptr)
        return nullptr;  // a value JSON cannot express, such as a function
    std::string copy = text;
    g_free(text);
    return json::parse(copy);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageRequest> call(static_cast<PageRequest*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    json::Json out;
    std::optional<std::string> failure;
    if (value == nullptr) {
        failure = error != nullptr ? error->message : "Ошибка сценария страницы";
        g_clear_error(&error);
    } else {
        try {
            out = script_value(value);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        g_object_unref(value);
    }
    settle(*call, std::move(out), std::move(failure));
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    try {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    } catch (...) {
        return CAIRO_STATUS_NO_MEMORY;
    }
}

// The image encoded in memory, then written through a descriptor of our own: cairo's own file
// writer would leave it open across a fork.
std::optional<std::string> write_png(cairo_surface_t* surface, const std::filesystem::path& file) {
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
    if (status != CAIRO_STATUS_SUCCESS)
        return std::string("Не удалось сохранить снимок окна: ") + cairo_status_to_string(status);
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !write_all(fd.get(), png))
        return "Не удалось записать снимок окна " + file.string() + ": " +
               std::generic_category().message(errno);
    return std::nullopt;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PageRequest> call(static_cast<PageRequest*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> failure;
    if (surface == nullptr) {
        failure = error != nullptr ? error->message : "Не удалось снять изображение страницы";
        g_clear_error(&error);
    } else {
        try {
            failure = write_png(surface, call->file);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        cairo_surface_destroy(surface);
    }
    settle(*call, nullptr, std::move(failure));
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba{};
    const bool valid = colour.size() == 7 && colour[0] == '#' &&
                       colour.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos &&
                       gdk_rgba_parse(&rgba, colour.c_str());
    if (!valid)
        throw InvalidValueError("Неверный цвет фона окна: " + colour);
    webkit_web_view_set_background_color(view, &rgba);
    // The window shows the colour too, around and before the page.
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

class HostWindow final : public Window {
  public:
    explicit HostWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

    ~HostWindow() override {
        // A window left standing by its owner goes with it, without asking the handlers.
        if (state_->on_loop_thread() && state_->window != nullptr)
            gtk_widget_destroy(state_->window);
    }

    void show() override {
        gtk::post(state_, [s = state_.get()] {
            if (s->window != nullptr) {
                gtk_window_deiconify(GTK_WINDOW(s->window));
                gtk_widget_show(s->window);
            }
        });
    }

    void minimize() override {
        gtk::post(state_, [s = state_.get()] {
            if (s->window != nullptr) {
                // Before the show, so that a window not yet mapped is mapped minimised.
                gtk_window_iconify(GTK_WINDOW(s->window));
                gtk_widget_show(s->window);
            }
        });
    }

    void hide() override {
        gtk::post(state_, [s = state_.get()] {
            if (s->window != nullptr)
                gtk_widget_hide(s->window);
        });
    }

    void destroy() override {
        gtk::post(state_, [s = state_.get()] {
            if (s->window != nullptr && closing_allowed(*s) && s->window != nullptr)
                gtk_widget_destroy(s->window);
        });
    }

    void add_closing_handler(std::function<bool()> handler) override {
        state_->closing_handlers.push_back(std::move(handler));
    }

    bool wait_loaded(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, timeout,
                            [&] { return state_->loaded || state_->load_failed || state_->gone; });
        return state_->loaded && !state_->gone;
    }

    json::Json evaluate(const std::string& script) override {
        return request({}, [script](WebKitWebView* view, PageRequest* call) {
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                on_evaluated, call);
        });
    }

    void save_snapshot(const std::filesystem::path& file) override {
        request(file, [](WebKitWebView* view, PageRequest* call) {
            webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                         WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, call);
        });
    }

    const std::shared_ptr<WindowState>& state() const { return state_; }

  private:
    // Starts a request on the loop's thread and waits for its outcome. `start` hands the request
    // to WebKit, whose callback owns it from then on.
    template <typename Start>
    json::Json request(std::filesystem::path file, Start start) {
        if (state_->on_loop_thread())
            throw std::logic_error("a page request would wait for its own thread");
        auto evaluation = std::make_shared<gtk::Evaluation>();
        {
            std::lock_guard lock(state_->mu);
            if (state_->gone)
                throw OsError("Окно закрыто");
            state_->pending.push_back(evaluation);
        }
        gtk::post(state_, [state = state_, evaluation, file = std::move(file), start] {
            if (state->view == nullptr)
                return;  // gone: mark_gone has answered it
            start(state->view, new PageRequest{state, evaluation, file});
        });
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return evaluation->done; });
        if (evaluation->error)
            throw OsError(*evaluation->error);
        return evaluation->value;
    }

    std::shared_ptr<WindowState> state_;
};

struct EndRequest {
    std::shared_ptr<WindowState> state;
    std::function<void()> fn;
};

gboolean run_end_request(gpointer data) {
    auto* request = static_cast<EndRequest*>(data);
    gtk::guarded(*request->state, request->fn);
    return G_SOURCE_CONTINUE;
}

void free_end_request(gpointer data) {
    delete static_cast<EndRequest*>(data);
}

bool display_ready() {
    // gtk_init_check may run once only; its answer holds for the process.
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

}  // namespace

std::shared_ptr<Window> create_window(const WindowOptions& options, ScriptBridge bridge) {
    if (!display_ready())
        throw RuntimeFailure("Не удалось открыть окно: нет дисплея");

    auto state = std::make_shared<WindowState>();
    state->loop_thread = std::this_thread::get_id();

    // A private context: cookies and storage of the page end with the run.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    gtk::install_bridge(content, state, std::move(bridge));
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view);
    state->window = window;
    state->view = WEBKIT_WEB_VIEW(view);
    auto result = std::make_shared<HostWindow>(state);  // destroys the window if a step throws

    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    if (options.width > 0 && options.height > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        state->full_height = options.height;
        state->fitted_height = options.height;
    }
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
    if (!options.background.empty())
        apply_background(window, state->view, options.background);

    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), hold(state), release,
                          GConnectFlags{});
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), hold(state), release,
                          GConnectFlags{});
    g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), hold(state), release,
                          GConnectFlags{});
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), hold(state), release,
                          GConnectFlags{});
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), hold(state), release,
                          GConnectFlags{});

    // The page loads while the window is hidden: only the view is shown now.
    gtk_widget_show(view);
    if (!options.page_file.empty()) {
        // A proper file URI: blanks, "#" and "?" in the path stay part of the name.
        const std::string path = std::filesystem::absolute(options.page_file).string();
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri == nullptr)
            throw InvalidValueError("Неверный путь страницы: " + path);
        webkit_web_view_load_uri(state->view, uri);
        g_free(uri);
    } else {
        webkit_web_view_load_html(state->view, options.html.c_str(), nullptr);
    }
    if (!options.hidden)
        gtk_widget_show(window);
    return result;
}

void run(Window& window, const RunOptions& options) {
    auto& host = dynamic_cast<HostWindow&>(window);
    const std::shared_ptr<WindowState>& state = host.state();
    if (!state->on_loop_thread())
        throw std::logic_error("the loop runs on the thread that made the window");

    if (!options.icon.empty() && state->window != nullptr)
        gtk_window_set_icon_from_file(GTK_WINDOW(state->window), options.icon.c_str(), nullptr);

    if (options.start && state->window != nullptr) {
        // Started from inside the loop, so that it runs only once the loop does.
        gtk::queue(state, [state, start = options.start] {
            if (!state->loop_running)
                return;  // this window's loop has ended already
            state->starter = std::thread([state, start]() noexcept {
                try {
                    start();
                } catch (...) {
                    auto error = std::current_exception();
                    gtk::post(state, [state, error] { state->fail(error); });
                }
            });
        });
    }
    // Watched only while the loop runs: GLib puts the default action back with the last source.
    std::vector<guint> end_requests;
    if (options.on_end_request && state->window != nullptr) {
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            end_requests.push_back(g_unix_signal_add_full(
                G_PRIORITY_DEFAULT, signal, run_end_request,
                new EndRequest{state, options.on_end_request}, free_end_request));
    }
    if (state->window != nullptr) {
        state->loop_running = true;
        gtk_main();
        state->loop_running = false;
    }
    for (const guint source : end_requests)
        g_source_remove(source);
    // Whatever still waits on the page gets its answer now: nothing will run it any more.
    state->mark_gone();
    if (state->starter.joinable())
        state->starter.join();
    std::exception_ptr error;
    {
        std::lock_guard lock(state->mu);
        error = state->loop_error;
    }
    if (error)
        std::rethrow_exception(error);
}

}  // namespace orvantix::platform
