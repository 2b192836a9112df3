#include "shell/common/window_messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "shell/common/message_json.h"

namespace ardvale::shell {

namespace {

using nlohmann::json;

// The id a message carries under `key`, when it is a whole number above 0.
std::optional<std::uint64_t> idOf(const json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto id = found->get<std::uint64_t>();
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<std::string> textOf(const json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::string commandMessage(windowCommand command, std::string_view token) {
  ardvale::json::Writer w;
  w.beginObject().key("command").string(command == windowCommand::show ? "show" : "quit");
  if (command == windowCommand::show && !token.empty()) w.key("token").string(token);
  w.endObject();
  return w.take();
}

bool isKnownTheme(std::string_view theme) {
  return theme == "system" || theme == "light" || theme == "dark";
}

std::string themeMessage(std::string_view theme) {
  ardvale::json::Writer w;
  w.beginObject().key("theme").string(theme).endObject();
  return w.take();
}

std::string saveRequestMessage(const saveRequest& request) {
  ardvale::json::Writer w;
  w.beginObject()
      .key("save")
      .unsignedInteger(request.id)
      .key("title")
      .string(request.dialog.title)
      .key("name")
      .string(request.dialog.defaultName)
      .key("filterName")
      .string(request.dialog.filterName)
      .key("filterPattern")
      .string(request.dialog.filterPattern)
      .endObject();
  return w.take();
}

std::string saveAnswerMessage(const saveAnswer& answer) {
  ardvale::json::Writer w;
  w.beginObject().key("saved").unsignedInteger(answer.id);
  if (answer.path) {
    w.key("path").string(*answer.path);
  } else {
    w.key("error").string(answer.path.error().message());
  }
  w.endObject();
  return w.take();
}

std::string windowClosedMessage() {
  return R"({"window":"closed"})";
}

std::string windowReadyMessage(int protocol) {
  ardvale::json::Writer w;
  w.beginObject().key("window").string("ready").key("protocol").integer(protocol).endObject();
  return w.take();
}

Result<companionMessage> parseCompanionMessage(std::string_view text) {
  if (nestsDeeperThan(text)) return fail(Error::New("message nests too deeply"));
  const auto message = readMessageMembers(text);
  if (!message.is_object()) return fail(Error::New("not a message"));
  if (const auto command = textOf(message, "command")) {
    if (*command == "show") {
      return companionMessage{
          commandRequest{windowCommand::show, textOf(message, "token").value_or("")}};
    }
    if (*command == "quit") return companionMessage{commandRequest{windowCommand::quit, ""}};
    return fail(Error::New("unknown command"));
  }
  if (const auto theme = textOf(message, "theme")) {
    if (!isKnownTheme(*theme)) return fail(Error::New("unknown theme"));
    return companionMessage{themeChange{*theme}};
  }
  if (const auto id = idOf(message, "save")) {
    const auto title = textOf(message, "title");
    const auto name = textOf(message, "name");
    const auto filterName = textOf(message, "filterName");
    const auto filterPattern = textOf(message, "filterPattern");
    if (!title || !name || !filterName || !filterPattern)
      return fail(Error::New("bad save request"));
    return companionMessage{saveRequest{*id, {*title, *name, *filterName, *filterPattern}}};
  }
  if (message.contains("event")) return companionMessage{pageEvent{std::string(text)}};
  if (message.contains("ok")) {
    // A refused call that could not be read carries the id 0.
    const auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned()) {
      return fail(Error::New("bad reply"));
    }
    return companionMessage{pageReply{found->get<std::uint64_t>(), std::string(text)}};
  }
  return fail(Error::New("unknown message"));
}

Result<windowMessage> parseWindowMessage(std::string_view text) {
  // A frame is at most kMaxFrameBytes; the page's text was held to its own
  // limit by the window program. Its depth is checked before any parser
  // spends memory on it, and only its top members are built.
  if (nestsDeeperThan(text)) return fail(Error::New("message nests too deeply"));
  const auto message = readMessageMembers(text);
  if (!message.is_object()) return fail(Error::New("bad call"));
  if (const auto window = textOf(message, "window")) {
    if (*window == "closed") return windowMessage{windowClosed{}};
    if (*window == "ready") {
      const auto protocol = message.find("protocol");
      if (protocol == message.end() || !protocol->is_number_unsigned() ||
          protocol->get<std::uint64_t>() > 1'000'000) {
        return fail(Error::New("bad ready message"));
      }
      return windowMessage{windowReady{protocol->get<int>()}};
    }
    return fail(Error::New("unknown message"));
  }
  if (const auto id = idOf(message, "saved")) {
    if (const auto path = textOf(message, "path")) return windowMessage{saveAnswer{*id, *path}};
    if (const auto error = textOf(message, "error")) {
      return windowMessage{saveAnswer{*id, fail(Error::New(*error))}};
    }
    return fail(Error::New("bad save answer"));
  }
  auto call = parseCall(text, kMaxFrameBytes);
  if (!call) return fail(call.error());
  return windowMessage{std::move(*call)};
}

}  // namespace ardvale::shell
