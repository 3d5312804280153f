#pragma once

// The web engine, loaded at run time and only by the window process: the agent that shows the
// tray never maps WebKit, its JavaScript engine or their graphics stack. The headers give the
// calls' types; every call goes through the table below, never through a linked symbol.

#include <webkit2/webkit2.h>

namespace quorvane::ui::gtk {

#define QELT_WEBKIT_CALLS(X)                                             \
    X(jsc_value_get_context)                                             \
    X(jsc_value_is_string)                                               \
    X(jsc_value_new_string)                                              \
    X(jsc_value_to_string)                                               \
    X(soup_message_headers_append)                                       \
    X(soup_message_headers_new)                                          \
    X(webkit_navigation_action_get_request)                              \
    X(webkit_navigation_action_is_user_gesture)                          \
    X(webkit_navigation_policy_decision_get_navigation_action)           \
    X(webkit_policy_decision_ignore)                                     \
    X(webkit_policy_decision_use)                                        \
    X(webkit_script_message_reply_ref)                                   \
    X(webkit_script_message_reply_return_value)                          \
    X(webkit_script_message_reply_unref)                                 \
    X(webkit_security_manager_register_uri_scheme_as_cors_enabled)       \
    X(webkit_security_manager_register_uri_scheme_as_secure)             \
    X(webkit_settings_set_enable_developer_extras)                       \
    X(webkit_settings_set_javascript_can_open_windows_automatically)     \
    X(webkit_uri_request_get_uri)                                        \
    X(webkit_uri_scheme_request_finish_error)                            \
    X(webkit_uri_scheme_request_finish_with_response)                    \
    X(webkit_uri_scheme_request_get_path)                                \
    X(webkit_uri_scheme_request_get_uri)                                 \
    X(webkit_uri_scheme_request_get_web_view)                            \
    X(webkit_uri_scheme_response_new)                                    \
    X(webkit_uri_scheme_response_set_content_type)                       \
    X(webkit_uri_scheme_response_set_http_headers)                       \
    X(webkit_user_content_manager_add_script)                            \
    X(webkit_user_content_manager_new)                                   \
    X(webkit_user_content_manager_register_script_message_handler_with_reply) \
    X(webkit_user_script_new)                                            \
    X(webkit_user_script_unref)                                          \
    X(webkit_web_context_get_security_manager)                           \
    X(webkit_web_context_new)                                            \
    X(webkit_web_context_register_uri_scheme)                            \
    X(webkit_web_view_call_async_javascript_function)                    \
    X(webkit_web_view_get_settings)                                      \
    X(webkit_web_view_get_type)                                          \
    X(webkit_web_view_get_uri)                                           \
    X(webkit_web_view_get_user_content_manager)                          \
    X(webkit_web_view_load_uri)

struct WebKitCalls {
#define QELT_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
    QELT_WEBKIT_CALLS(QELT_WEBKIT_MEMBER)
#undef QELT_WEBKIT_MEMBER
};

// The calls of the installed WebKitGTK, loaded on first use and kept for the process; a
// missing library or call ends the process with the loader's reason, as a linked one would.
const WebKitCalls& webkit();

}  // namespace quorvane::ui::gtk
