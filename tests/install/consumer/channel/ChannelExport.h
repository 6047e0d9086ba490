#pragma once
// The consumer's own header of the same name as one of dbbackupframe's:
// dbbackupframe's installed headers must never pick it up.
#error "the consumer's own channel/ChannelExport.h was included instead of dbbackupframe's"
