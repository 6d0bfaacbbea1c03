#pragma once

// Loads the chat service's configuration values from the environment: the host template
// (LUMET_HOST_TEMPLATE) and the subkey tables (the file LUMET_SUBKEYS names, or the
// built-in default). Ends the process with a message and status 1 when either is wrong.
void load_service_config();
