// Progress report lines and the user-defined report format.
#pragma once

// Encodes g_output_string into g_output_code.
void encode_output_options();
