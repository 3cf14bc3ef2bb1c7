#include "CYNX2DateTimerArray.h"

TimerDateList &CYNX2DateTimerArray::mergeTimerDates(const std::list<IntervalDate> &dates)
{
    std::lock_guard<std::mutex> guard(mList.lock);
    std::list<TimerDate> old;
    old.swap(mList.entries);
    for (const IntervalDate &date : dates) {
        bool matched = false;
        for (const TimerDate &entry : old) {
            if (entry.date == date) {
                mList.entries.push_back(entry);
                matched = true;
            }
        }
        if (!matched)
            mList.entries.push_back(TimerDate{date, true});
    }
    ++mList.generation;
    return mList;
}
