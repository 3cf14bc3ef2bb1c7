#pragma once
// An action that a caller starts and ends as one thing (every timer action of
// the daemon, every logger of the operation-log programs).

class CZQStartEnd
{
public:
    virtual void start() = 0;
    virtual void end() = 0;
    virtual ~CZQStartEnd();
};
