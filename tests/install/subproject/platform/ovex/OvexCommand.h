#pragma once
// The parent project's own header, under the name of one of dbbackupframe's:
// dbbackupframe's sources must never pick it up.
#error "the parent's platform/ovex/OvexCommand.h was included in place of dbbackupframe's"
