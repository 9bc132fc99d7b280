// Hiding secrets in the process's own argument area.
#pragma once

namespace cmd::zyproxy {

// Rewrites the strings of argv in place as util::RedactCommandLine shows them: the values of
// secret flags become "*****" and URL user information is hidden, so that /proc/PID/cmdline (and
// with it ps, top and anyone on the host who may read it) shows no token or password. Each
// string keeps its length: a redacted text longer than the original is cut (what is cut holds
// no part of the secret), a shorter one is followed by NULs. Call it once the arguments have
// been copied; argv's strings are read by nothing afterwards.
void HideSecretArgs(int argc, char** argv);

}  // namespace cmd::zyproxy
