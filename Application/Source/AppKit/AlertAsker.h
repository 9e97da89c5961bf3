// Asks questions with application-modal alerts.
#pragma once

#include "Application/Source/Interaction/Interaction.h"

// The asker of the windowed application (CInteraction::setAsker()): each question is an
// alert whose buttons answer 1000 + their index.
class CAlertAsker : public CAsker {
public:
    int ask(const CQuestion& question) override;
};
