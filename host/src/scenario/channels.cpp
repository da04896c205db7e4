/*
 * Holds the name, unit and description of the recorded signals in one table and answers lookups in
 * both directions: channel number to entry, and name to channel number. The table is constant, so
 * the lookups share no changing state. Scenario reading uses the name search to check the signals
 * a file asks for and the joined list to say which ones exist.
 */
#include "scenario/channels.h"

#include <array>

namespace qm47host {

namespace {
// Rows stand in the order of enum Channel, because the position is the channel number: kDcVoltage
// is 13 and "v_dc" is the row at index 13. A new enum value needs its row at the same place; a
// missing row leaves null pointers at the end of the array.
const std::array<ChannelInfo, kChannelCount> kChannels{{
    {"t", "s", "simulated time"},
    {"v_pcc_a", "V", "phase a voltage at the point of connection"},
    {"v_pcc_b", "V", "phase b voltage at the point of connection"},
    {"v_pcc_c", "V", "phase c voltage at the point of connection"},
    {"i_conv_a", "A", "phase a converter current"},
    {"i_conv_b", "A", "phase b converter current"},
    {"i_conv_c", "A", "phase c converter current"},
    {"i_grid_a", "A", "phase a grid-side current"},
    {"i_grid_b", "A", "phase b grid-side current"},
    {"i_grid_c", "A", "phase c grid-side current"},
    {"v_src_a", "V", "phase a grid source voltage"},
    {"v_src_b", "V", "phase b grid source voltage"},
    {"v_src_c", "V", "phase c grid source voltage"},
    {"v_dc", "V", "DC-link voltage"},
    {"v_cap_upper", "V", "upper DC capacitor voltage"},
    {"v_cap_lower", "V", "lower DC capacitor voltage"},
    {"v_np_dev", "V", "upper minus lower capacitor voltage"},
    {"p_kw", "kW", "active power exported at the point of connection"},
    {"q_kvar", "kvar", "reactive power supplied at the point of connection"},
    {"p_set_kw", "kW", "active power setpoint"},
    {"q_expected_kvar", "kvar", "reactive power the selected mode asks for"},
    {"i_react_pu", "pu", "reactive current supplied at the point of connection"},
    {"v_pcc_pu", "pu", "voltage magnitude at the point of connection"},
    {"f_src", "Hz", "grid source frequency"},
    {"f_pll", "Hz", "controller frequency estimate"},
    {"v_grid_ctrl_pu", "pu", "controller grid voltage"},
    {"i_ref_d", "pu", "controller d-axis current reference"},
    {"i_ref_q", "pu", "controller q-axis current reference"},
    {"i_ref_d_target", "pu", "controller d-axis current target"},
    {"duty_a", "", "phase a duty"},
    {"duty_b", "", "phase b duty"},
    {"duty_c", "", "phase c duty"},
    {"startup_counter", "", "controller start-up counter"},
    {"contactor", "", "main contactor closed"},
    {"breaker", "", "grid breaker closed"},
    {"current_control", "", "current control running"},
    {"enabled", "", "control enabled"},
    {"lv_active", "", "low-voltage ride-through"},
    {"hv_active", "", "high-voltage ride-through"},
    {"over_voltage_trip", "", "line over-voltage trip"},
    {"under_voltage_trip", "", "line under-voltage trip"},
    {"over_frequency_trip", "", "over-frequency trip"},
    {"under_frequency_trip", "", "under-frequency trip"},
    {"all_lines_lost", "", "all line voltages lost"},
    {"dc_over_voltage_trip", "", "DC-link over-voltage trip"},
    {"dc_under_voltage_trip", "", "DC-link under-voltage trip"},
    {"islanding_trip", "", "islanding trip"},
    {"pll_locked", "", "PLL locked"},
    {"lv_recovery", "", "low-voltage recovery window"},
}};
}  // namespace

// The index is used as it is, so the channel must lie from 0 to kChannelCount - 1; test a result
// of findChannel for -1 before passing it here.
const ChannelInfo &channelInfo(int channel) { return kChannels[channel]; }

// Exact, case-sensitive match by linear search, so "v_dc" gives 13 and "V_DC" gives -1.
int findChannel(const std::string &name) {
    for (int c = 0; c < kChannelCount; ++c)
        if (name == kChannels[c].name) return c;
    return -1;
}

// Names come out in channel order, starting "t, v_pcc_a"; the separator is left out while the
// string is still empty.
std::string channelNameList() {
    std::string s;
    for (const auto &c : kChannels) s += (s.empty() ? "" : ", ") + std::string(c.name);
    return s;
}

}  // namespace qm47host
