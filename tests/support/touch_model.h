// Panel settings for the touch model tests.
#pragma once

#include "board/panel.h"

namespace testing_touch {

// The default panel without noise, spikes or bounce: each conversion gives the ideal code.
inline vb::PanelConfig quiet_panel() {
    vb::PanelConfig c;
    c.noise_sigma = 0;
    c.spike_probability = 0;
    c.bounce_ps = 0;
    return c;
}

}  // namespace testing_touch
