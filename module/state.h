/* The module's whole state, room by room: each room's record is declared in
 * its own header and defined in lifecycle.cpp. This header is for readers
 * and for the test seam; the rooms include only the headers they use. */
#ifndef QUARNEL_STATE_H
#define QUARNEL_STATE_H

#include "breakdecision.h"
#include "breakpoints.h"
#include "callbacks.h"
#include "dispatch.h"
#include "exceptions.h"
#include "framefiles.h"
#include "install.h"
#include "lean.h"
#include "lifecycle.h"
#include "modules.h"
#include "stepping.h"

/* Borrowed: the room records, for code that looks at the whole state. */
struct TracerState {
    LifeState *life;         /* the objects init makes */
    InstallState *install;   /* trace installation */
    DispatchState *dispatch; /* idle pacing, the free-run flag */
    StepState *step;         /* stepping frames */
    CallbackState *cb;       /* the client's callbacks */
    ExcState *exc;           /* exception stop rules */
    ModState *mod;           /* the import hook and the module table */
    PathState *path;         /* file cache and pathname table */
    BpStore *bp;             /* the breakpoint store */
    LineState *line;         /* what the break decision remembers */
    LeanState *lean;         /* the lean free run */
};
extern TracerState gState;

#endif /* QUARNEL_STATE_H */
