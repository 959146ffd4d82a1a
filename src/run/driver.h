// The Lucas-Lehmer test of one exponent, from a checkpoint or from the start, with its
// recovery from round-off errors and device faults.
#pragma once

// Tests M(q) = 2^q - 1 (q >= 7500 and prime, device initialised, settings final) from the
// newest checkpoint up to iteration q - 2 and appends the result record. Installs
// SetQuitting for SIGTERM and SIGINT; a quit request writes a checkpoint and returns
// without a result. Returns 0; a stop it cannot recover from (no set-up, an illegal
// residue, a round-off error that does not go away) ends the process with status 2.
int check(int q);

// The round-off limit for ErrorLimit `el` (percent) and ErrorIterations `ei`:
// (el / 100) * (1 - log10(ei) / 16), e.g. 0.35 for 40 and 100.
float error_limit(int el, int ei);
