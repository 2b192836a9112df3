#include "shell/linux_companion/launch_token.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace ardvale::shell {

namespace {

constexpr const char* kTokenKey = "activation-token";

struct LaunchTokenApplication {
  GApplication parent;
  char* token;  // of the activation being handled; owned
};

struct LaunchTokenApplicationClass {
  GApplicationClass parent;
};

G_DEFINE_TYPE(LaunchTokenApplication, launch_token_application, G_TYPE_APPLICATION)

LaunchTokenApplication* self(GApplication* app) {
  return G_TYPE_CHECK_INSTANCE_CAST(app, launch_token_application_get_type(),
                                    LaunchTokenApplication);
}

// Runs in the launch that asks the running program to activate.
void addPlatformData(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(launch_token_application_parent_class)->add_platform_data(app, builder);
  const std::string token = launchTokenFromEnvironment();
  if (!token.empty()) {
    g_variant_builder_add(builder, "{sv}", kTokenKey, g_variant_new_string(token.c_str()));
  }
}

// Runs in the running program before it handles an activation.
void beforeEmit(GApplication* app, GVariant* platformData) {
  G_APPLICATION_CLASS(launch_token_application_parent_class)->before_emit(app, platformData);
  const char* token = nullptr;
  g_clear_pointer(&self(app)->token, g_free);
  if (g_variant_lookup(platformData, kTokenKey, "&s", &token) &&
      std::strlen(token) <= kMaxLaunchTokenBytes) {
    self(app)->token = g_strdup(token);
  }
}

void finalize(GObject* object) {
  g_free(self(G_APPLICATION(object))->token);
  G_OBJECT_CLASS(launch_token_application_parent_class)->finalize(object);
}

void launch_token_application_init(LaunchTokenApplication* app) {
  app->token = nullptr;
}

void launch_token_application_class_init(LaunchTokenApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  G_APPLICATION_CLASS(klass)->add_platform_data = addPlatformData;
  G_APPLICATION_CLASS(klass)->before_emit = beforeEmit;
}

}  // namespace

GApplication* newLaunchTokenApplication(const char* id, GApplicationFlags flags) {
  return G_APPLICATION(g_object_new(launch_token_application_get_type(), "application-id", id,
                                    "flags", flags, nullptr));
}

std::string takeLaunchToken(GApplication* app) {
  char* token = std::exchange(self(app)->token, nullptr);
  if (!token) return {};
  std::string text = token;
  g_free(token);
  return text;
}

std::string launchTokenFromEnvironment() {
  std::string token;
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (token.empty() && value && *value && std::strlen(value) <= kMaxLaunchTokenBytes) token = value;
    g_unsetenv(name);
  }
  return token;
}

}  // namespace ardvale::shell
