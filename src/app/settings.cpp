/*
 * Defines the process-wide settings: any interface, default port, no log.
 */
#include "app/settings.h"

settings proxy_settings = {0, default_port, log_target::none};
