#pragma once

// Loads the chat service's configuration values from the environment: the host template
// (LUMET_HOST_TEMPLATE) and the subkey tables (the file LUMET_SUBKEYS names, or the
// built-in default). Ends the process with a message and status 1 when either is wrong.
// True when no template is set, so the default hosts are the built-in placeholder's, which
// reach no server.
bool load_service_config();
