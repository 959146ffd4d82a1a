#include "residue/progress.h"

void encode_output_options() {}
