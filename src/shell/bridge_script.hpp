#pragma once
// The page side of the bridge, injected into every page of ours before its own scripts run.
#include <string>
#include <string_view>
#include <vector>

namespace voxtrell::shell {

// Name of the script message handler the pages post to.
inline constexpr const char* kMessageHandler = "voxtrell";

// Sent (payload null) to a page of ours when WebKit counts its load as finished: what a page asks
// for from then on no longer holds up that load. That may come before the page's module scripts
// have run, so a listener registered after it is called at once.
inline constexpr const char* kPageLoadedEvent = "page-loaded";

// Defines window.__VOXTRELL__ for the window with this label:
//   invoke(cmd, args = {})      -> Promise of the reply value; rejects with the error text
//   listen(event, handler)      -> Promise of an unlisten function; handler({event, payload, windowLabel})
//   unlisten(event, id)
//   openUrl(url)                -> hands an http(s)/mailto/tel address to the default browser
//   label                       -> this window's label
// and the click rule that hands "_blank" links with such addresses to the default browser.
// Every message carries `frame_key`: the script is placed into the top frame alone, so a message
// without the key comes from some other frame and is refused. It also carries its page load's id
// (`load`, 32 hex digits) and its call's number in that load (`call`); the message's own reply
// settles the call, or says the answer comes later through settle_script. The latest payload of
// kPageLoadedEvent and of each of `held_events` also reaches a listener registered after it came.
std::string bridge_script(std::string_view label, std::string_view frame_key,
                          const std::vector<std::string>& held_events = {});

// JavaScript that settles call `call` of page load `load` with a reply envelope (the text of
// reply_envelope); a page of another load ignores it. The script is ASCII whatever the texts hold.
std::string settle_script(std::string_view load, std::string_view call, std::string_view reply);

// JavaScript that delivers an event to the page (payload: JSON text). The script is ASCII
// whatever the payload holds; invalid UTF-8 in it arrives as U+FFFD.
std::string emit_script(std::string_view event, std::string_view payload_json);

}  // namespace voxtrell::shell
