#pragma once

// Work of one image that threads other than the one making the image can take parts of, and the
// board where the image's thread offers it. The image pipeline's idle workers, and the writer's
// thread while it waits for an image, take parts of what is offered.

class SharedWork {
public:
    virtual ~SharedWork() = default;
    // Whether a part is waiting to be taken (a hint: RunPart may still find none).
    virtual bool HasPart() = 0;
    // Runs one waiting part; false when there was none.
    virtual bool RunPart() = 0;
};

class WorkBoard {
public:
    virtual ~WorkBoard() = default;
    // Makes the work's parts available to the other threads until it is withdrawn.
    virtual void Offer(SharedWork *work) = 0;
    // Tells the other threads that offered work has new parts.
    virtual void PartsAdded() = 0;
    // Takes the work back; returns once no other thread runs a part of it.
    virtual void Withdraw(SharedWork *work) = 0;
};
