// The measurement descriptions the program carries, in load order.
#include "pkg/client/metrics-ingest/influx/influx.h"

namespace client::metrics_ingest::influx {

// Tags carry no type because LoadKind sets it, while each field needs one that metric::IsValidType
// accepts, or its whole description drops out of NewPopulatedSet without an error. Measurement
// names must differ, since a later document replaces an earlier one. The views point at string
// literals and so stay valid for the whole run, but the vector itself is filled during static
// initialization, and initializers in other source files can't count on it. The extern declaration
// in influx.h gives this const external linkage. Changed counts must be matched in mapper_test.cc:
// cpu, for instance, has 2 tags and 22 fields.
const std::vector<std::string_view> kCarriedKinds = {
    R"yaml(measurement: "udr"
tags:
  - name: INET_DST_ADDR
  - name: INET_SRC_ADDR
  - name: INET_00
  - name: INET_01
  - name: INET_02
  - name: INET_03
  - name: INET_04
  - name: STR00
  - name: STR01
  - name: STR02
  - name: STR03
  - name: STR04
  - name: STR05
  - name: STR06
  - name: STR07
  - name: STR08
  - name: STR09
  - name: STR10
  - name: STR11
  - name: STR12
  - name: STR13
  - name: STR14
  - name: STR15
  - name: STR16
  - name: STR17
  - name: STR18
  - name: STR19
  - name: STR20
  - name: STR21
  - name: STR22
  - name: STR23
  - name: STR24
  - name: STR25
  - name: STR26
  - name: STR27
  - name: STR28
  - name: STR29
  - name: STR30
  - name: STR31
  - name: STR32
fields:
  - name: APP_PROTOCOL
    type: UInteger64
  - name: DST_AS
    type: UInteger64
  - name: DST_GEO
    type: UInteger64
  - name: INPUT_PORT
    type: UInteger64
  - name: L4_DST_PORT
    type: UInteger64
  - name: L4_SRC_PORT
    type: UInteger64
  - name: OUTPUT_PORT
    type: UInteger64
  - name: PROTOCOL
    type: UInteger64
  - name: SRC_AS
    type: UInteger64
  - name: SRC_AS
    type: UInteger64
  - name: SRC_GEO
    type: UInteger64
  - name: TCP_FLAGS
    type: UInteger64
  - name: TOS
    type: UInteger64
  - name: VLAN_IN
    type: UInteger64
  - name: VLAN_OUT
    type: UInteger64
  - name: TCP_RETRANSMIT
    type: UInteger64
  - name: SAMPLE_RATE
    type: UInteger64
  - name: SRC_MAC
    type: UInteger64
  - name: DST_MAC
    type: UInteger64
  - name: IN_BYTES
    type: UInteger64
  - name: IN_PKTS
    type: UInteger64
  - name: OUT_BYTES
    type: UInteger64
  - name: OUT_PKTS
    type: UInteger64
  - name: INT00
    type: UInteger64
  - name: INT01
    type: UInteger64
  - name: INT02
    type: UInteger64
  - name: INT03
    type: UInteger64
  - name: INT04
    type: UInteger64
  - name: INT05
    type: UInteger64
  - name: INT06
    type: UInteger64
  - name: INT07
    type: UInteger64
  - name: INT08
    type: UInteger64
  - name: INT09
    type: UInteger64
  - name: INT64_00
    type: UInteger64
  - name: INT64_01
    type: UInteger64
  - name: INT64_02
    type: UInteger64
  - name: INT64_03
    type: UInteger64
  - name: INT64_04
    type: UInteger64
  - name: INT64_05
    type: UInteger64
  - name: INT64_06
    type: UInteger64
  - name: INT64_07
    type: UInteger64
  - name: INT64_08
    type: UInteger64
  - name: INT64_09
    type: UInteger64
)yaml",
    R"yaml(measurement: "cpu"
tags:
  - name: host
  - name: cpu
fields:
  - name: usage_user
    type: Float64
  - name: usage_system
    type: Float64
  - name: usage_idle
    type: Float64
  - name: usage_active
    type: Float64
  - name: usage_nice
    type: Float64
  - name: usage_iowait
    type: Float64
  - name: usage_irq
    type: Float64
  - name: usage_softirq
    type: Float64
  - name: usage_steal
    type: Float64
  - name: usage_guest
    type: Float64
  - name: usage_guest_nice
    type: Float64
  - name: time_user
    type: Float64
  - name: time_system
    type: Float64
  - name: time_idle
    type: Float64
  - name: time_active
    type: Float64
  - name: time_nice
    type: Float64
  - name: time_iowait
    type: Float64
  - name: time_irq
    type: Float64
  - name: time_softirq
    type: Float64
  - name: time_steal
    type: Float64
  - name: time_guest
    type: Float64
  - name: time_guest_nice
    type: Float64
)yaml",
    R"yaml(measurement: "mem"
tags: []
fields:
  - name: active
    type: UInteger64
  - name: available
    type: UInteger64
  - name: available_percent
    type: Float64
  - name: buffered
    type: UInteger64
  - name: cached
    type: UInteger64
  - name: commit_limit
    type: UInteger64
  - name: committed_as
    type: UInteger64
  - name: dirty
    type: UInteger64
  - name: free
    type: UInteger64
  - name: high_free
    type: UInteger64
  - name: high_total
    type: UInteger64
  - name: huge_page_size
    type: UInteger64
  - name: huge_pages_free
    type: UInteger64
  - name: huge_pages_total
    type: UInteger64
  - name: inactive
    type: UInteger64
  - name: low_free
    type: UInteger64
  - name: low_total
    type: UInteger64
  - name: mapped
    type: UInteger64
  - name: page_tables
    type: UInteger64
  - name: shared
    type: UInteger64
  - name: slab
    type: UInteger64
  - name: sreclaimable
    type: UInteger64
  - name: sunreclaim
    type: UInteger64
  - name: swap_cached
    type: UInteger64
  - name: swap_free
    type: UInteger64
  - name: swap_total
    type: UInteger64
  - name: total
    type: UInteger64
  - name: used
    type: UInteger64
  - name: used_percent
    type: Float64
  - name: vmalloc_chunk
    type: UInteger64
  - name: vmalloc_total
    type: UInteger64
  - name: vmalloc_used
    type: UInteger64
  - name: write_back
    type: UInteger64
  - name: write_back_tmp
    type: UInteger64
  - name: laundry
    type: UInteger64
  - name: wired
    type: UInteger64
)yaml",
    R"yaml(measurement: "oci_flow_log"
tags:
  - name: version
  - name: src_addr
  - name: dst_addr
  - name: action
  - name: status
  - name: vnic_id
  - name: vnic_ocid
  - name: subnet_id
  - name: vcn_id
  - name: compartment_id
  - name: tenant_id
  - name: region
  - name: availability_domain
  - name: flow_id
  - name: log_id
  - name: start_time_text
  - name: end_time_text
  - name: direction
  - name: capture_type
fields:
  - name: bytes
    type: UInteger64
  - name: packets
    type: UInteger64
  - name: src_port
    type: UInteger64
  - name: dst_port
    type: UInteger64
  - name: protocol
    type: UInteger64
  - name: sample_rate
    type: UInteger64
  - name: start_time
    type: UInteger64
  - name: end_time
    type: UInteger64
)yaml",
    R"yaml(measurement: "BGP4-MIB::bgpPeer"
tags:
  - name: device_name
  - name: agent_host
  - name: bgpPeerIdentifier
  - name: bgpPeerRemoteAddr
  - name: bgpPeerRemoteAs
  - name: bgpPeerLocalAddr
  - name: bgpPeerLocalPort
  - name: bgpPeerRemotePort
  - name: bgpPeerNegotiatedVersion
  - name: bgpPeerHoldTime
  - name: bgpPeerKeepAlive
  - name: bgpPeerHoldTimeConfigured
  - name: bgpPeerKeepAliveConfigured
fields:
  - name: bgpPeerInUpdates
    type: UInteger64
  - name: bgpPeerOutUpdates
    type: UInteger64
  - name: bgpPeerInTotalMessages
    type: UInteger64
  - name: bgpPeerOutTotalMessages
    type: UInteger64
  - name: bgpPeerAdminStatus
    type: UInteger64
  - name: bgpPeerState
    type: UInteger64
  - name: bgpPeerFsmEstablishedTime
    type: UInteger64
  - name: bgpPeerFsmEstablishedTransitions
    type: UInteger64
)yaml",
    R"yaml(measurement: "ciscoRasMonitorMIBObjects"
tags:
  - name: device_name
fields:
  - name: crasNumSessions
    type: UInteger64
  - name: crasNumPrevSessions
    type: UInteger64
  - name: crasNumUsers
    type: UInteger64
  - name: crasNumGroups
    type: UInteger64
  - name: crasGlobalInPkts
    type: UInteger64
  - name: crasGlobalOutPkts
    type: UInteger64
  - name: crasGlobalInOctets
    type: UInteger64
  - name: crasGlobalOutOctets
    type: UInteger64
  - name: crasGlobalInDecompOctets
    type: UInteger64
  - name: crasGlobalOutUncompOctets
    type: UInteger64
  - name: crasGlobalInDropPkts
    type: UInteger64
  - name: crasGlobalOutDropPkts
    type: UInteger64
  - name: crasEmailNumSessions
    type: UInteger64
  - name: crasIPSecNumSessions
    type: UInteger64
  - name: crasL2LNumSessions
    type: UInteger64
  - name: crasLBNumSessions
    type: UInteger64
  - name: crasSVCNumSessions
    type: UInteger64
  - name: crasWebvpnNumSessions
    type: UInteger64
)yaml",
    R"yaml(measurement: "tarvex.snmp"
tags:
  - name: device_name
  - name: device_id
  - name: if_index
  - name: if_name
  - name: if_alias
  - name: if_desc
  - name: if_speed
  - name: if_type
  - name: sys_name
  - name: sys_descr
  - name: sys_object_id
  - name: sys_location
fields:
  - name: ifHCInOctets
    type: UInteger64
  - name: ifHCInUcastPkts
    type: UInteger64
  - name: ifHCOutOctets
    type: UInteger64
  - name: ifHCOutUcastPkts
    type: UInteger64
  - name: ifInErrors
    type: UInteger64
  - name: ifOutErrors
    type: UInteger64
  - name: ifInDiscards
    type: UInteger64
  - name: ifOutDiscards
    type: UInteger64
  - name: ifHCOutMulticastPkts
    type: UInteger64
  - name: ifHCOutBroadcastPkts
    type: UInteger64
  - name: ifHCInMulticastPkts
    type: UInteger64
  - name: ifHCInBroadcastPkts
    type: UInteger64
  - name: ifInUtilization
    type: Float64
  - name: ifOutUtilization
    type: Float64
)yaml",
    R"yaml(measurement: "cloudwatch_aws_vpn"
tags:
  - name: region
  - name: vpn_id
  - name: tunnel_ip_address
fields:
  - name: tunnel_data_in_sum
    type: UInteger64
  - name: tunnel_data_out_sum
    type: UInteger64
  - name: tunnel_state_average
    type: Float64
  - name: tunnel_state_minimum
    type: Float64
)yaml",
    R"yaml(measurement: "cloudwatch_aws_transit_gateway"
tags:
  - name: region
  - name: transit_gateway
  - name: transit_gateway_attachment
  - name: account
fields:
  - name: bytes_in_sum
    type: UInteger64
  - name: bytes_out_sum
    type: UInteger64
  - name: packets_in_sum
    type: UInteger64
  - name: packets_out_sum
    type: UInteger64
  - name: bytes_drop_count_blackhole_sum
    type: UInteger64
  - name: bytes_drop_count_no_route_sum
    type: UInteger64
  - name: packet_drop_count_blackhole_sum
    type: UInteger64
  - name: packet_drop_count_no_route_sum
    type: UInteger64
)yaml",
    R"yaml(measurement: "cloudwatch_aws_nat_gateway"
tags:
  - name: region
  - name: nat_gateway_id
fields:
  - name: active_connection_count_maximum
    type: Float64
  - name: bytes_in_from_destination_sum
    type: UInteger64
  - name: bytes_in_from_source_sum
    type: UInteger64
  - name: bytes_out_to_destination_sum
    type: UInteger64
  - name: bytes_out_to_source_sum
    type: UInteger64
  - name: connection_attempt_count_sum
    type: UInteger64
  - name: connection_established_count_sum
    type: UInteger64
  - name: error_port_allocation_sum
    type: UInteger64
  - name: idle_timeout_count_sum
    type: UInteger64
  - name: packets_drop_count_sum
    type: UInteger64
  - name: packets_in_from_destination_sum
    type: UInteger64
  - name: packets_in_from_source_sum
    type: UInteger64
  - name: packets_out_to_destination_sum
    type: UInteger64
)yaml",
    R"yaml(measurement: "cloudwatch_aws_elb"
tags:
  - name: region
  - name: load_balancer_name
  - name: availability_zone
  - name: account
fields:
  - name: latency_average
    type: Float64
  - name: latency_maximum
    type: Float64
  - name: healthy_host_count_average
    type: Float64
  - name: un_healthy_host_count_average
    type: Float64
  - name: request_count_sum
    type: UInteger64
  - name: http_code_backend_2xx_sum
    type: UInteger64
  - name: http_code_backend_3xx_sum
    type: UInteger64
  - name: http_code_backend_4xx_sum
    type: UInteger64
  - name: http_code_backend_5xx_sum
    type: UInteger64
  - name: http_code_elb_4xx_sum
    type: UInteger64
  - name: http_code_elb_5xx_sum
    type: UInteger64
  - name: backend_connection_errors_sum
    type: UInteger64
  - name: surge_queue_length_maximum
    type: Float64
  - name: spillover_count_sum
    type: UInteger64
  - name: estimated_processed_bytes_sum
    type: UInteger64
  - name: estimated_alb_active_connection_count_sum
    type: UInteger64
  - name: estimated_alb_new_connection_count_sum
    type: UInteger64
)yaml",
    R"yaml(measurement: "cloudwatch_aws_ec2"
tags:
  - name: region
  - name: instance_id
  - name: instance_type
  - name: image_id
  - name: autoscaling_group_name
fields:
  - name: cpu_utilization_average
    type: Float64
  - name: cpu_utilization_maximum
    type: Float64
  - name: disk_read_bytes_sum
    type: UInteger64
  - name: disk_write_bytes_sum
    type: UInteger64
  - name: disk_read_ops_sum
    type: UInteger64
  - name: disk_write_ops_sum
    type: UInteger64
  - name: network_in_sum
    type: UInteger64
  - name: network_out_sum
    type: UInteger64
  - name: network_packets_in_sum
    type: UInteger64
  - name: network_packets_out_sum
    type: UInteger64
  - name: status_check_failed_sum
    type: UInteger64
  - name: status_check_failed_instance_sum
    type: UInteger64
  - name: status_check_failed_system_sum
    type: UInteger64
  - name: cpu_credit_usage_sum
    type: UInteger64
  - name: cpu_credit_balance_average
    type: Float64
  - name: cpu_surplus_credit_balance_average
    type: Float64
  - name: cpu_surplus_credits_charged_sum
    type: UInteger64
)yaml",
};

}  // namespace client::metrics_ingest::influx
