#include "app/service_config.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/hints.h"
#include "console/console.h"
#include "fail/printable_text.h"
#include "frame/subkey_tables.h"
#include "link/host_template.h"
#include "link/proxy_setting.h"

void config_error(const std::string& why, const std::string& hint) {
    // Standard output is queued, so it is flushed before the error goes straight to standard
    // error.
    console_drain();
    std::fprintf(stderr, "\nError: %s\n%s", why.c_str(), hint.c_str());
    std::exit(1);
}

bool load_service_config() {
    std::string error;
    const char* templ = std::getenv("LUMET_HOST_TEMPLATE");
    if (!parse_host_template(templ ? templ : default_host_template, &host_template, &error)) config_error(error);

    const char* path = std::getenv("LUMET_SUBKEYS");
    // An empty path counts as unset, whereas an empty template is still parsed.
    if (!path || !*path) {
        subkey_tables = default_subkey_tables();
    } else if (!load_subkey_file(path, &subkey_tables, &error)) {
        config_error("LUMET_SUBKEYS: " + error, home_path_hint("LUMET_SUBKEYS", path));
    }
    return templ == nullptr;
}

void load_proxy_setting() {
    const char* text = std::getenv("LUMET_PROXY");
    if (!text || !*text) return;
    std::string error;
    if (!parse_proxy_setting(text, &server_proxy, &error)) config_error(error, proxy_setting_hint);
}

std::string subkey_tables_named() {
    const char* path = std::getenv("LUMET_SUBKEYS");
    if (!path || !*path) return "lumet's built-in ones (LUMET_SUBKEYS is unset)";
    return "those in LUMET_SUBKEYS (\"" + printable_text(path) + "\")";
}
