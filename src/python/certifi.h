// The certifi fallback for HTTPS: where the machine has no system CA bundle, the module tells
// the runtime where an installed certifi package keeps its bundle.
#pragma once

namespace quarn::python {

// Notes certifi's bundle for the runtime when no system bundle exists and certifi is
// installed in this interpreter's environment. Never raises: any failure leaves nothing noted.
void note_installed_certifi();

}  // namespace quarn::python
