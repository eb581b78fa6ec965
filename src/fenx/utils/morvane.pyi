from __future__ import annotations

import json
from typing import Any

class Utils:
    base_path: str
    logpath: str
    ipsetlist: str
    ipset_list_edges: str
    ipsetdistribution: str
    peers: str
    peersvod: str
    edges: str
    edgesvod: str
    engine: str
    enginevod: str
    ipsetsets: str
    userrules: str
    defaultrules: str
    iptablerules: str
    firewallconf: str
    iptablessave: str
    iptablesload: str
    vodjson: str
    rs: int
    @staticmethod
    def get_config_path(mode: str) -> str:
        """Returns the path of the ipset list file of a mode name."""
    @staticmethod
    def load_config(mode: str) -> dict[str, Any]:
        """Reads the ipset list file of a mode name; {"list": []} when it is missing or malformed."""
    @staticmethod
    def is_valid_ipv4(host: str) -> bool:
        """Tells whether the text is a plain IPv4 address."""
    @staticmethod
    def load_vod(mode: str) -> None:
        """Runs the vod step: refills the set "vod" from the engine file and brings the peers into the ipset list file."""
    @staticmethod
    def verify_and_list_ipset(block: str) -> str | None:
        """Returns the listing of a live set, or None when the set does not exist or cannot be listed."""
    @staticmethod
    def clear_rules_for_block(block: str) -> None:
        """Deletes every member of a live set, one by one, leaving the set in place."""
    @staticmethod
    def check_firewall_status() -> bool:
        """Tells whether the firewall status file says "on"."""
    @staticmethod
    def check_new_client() -> bool:
        """Tells whether the node has no saved state: a saved-sets or rules file missing, or both empty."""
    @staticmethod
    def add_ip_to_ipset_json(set_name: str, ip: str, mode: str) -> None:
        """Records an address in a set entry of a mode name's ipset list file, adding the entry when missing."""
    @staticmethod
    def add_peers_rules() -> None:
        """Copies the peers file's addresses into the "peers" entry of the ipset list file."""
    @staticmethod
    def add_edge_rules(mode: tuple[str, str] | str) -> None:
        """Puts every stored edge into the set "edges" and into the "edges" entry of the mode's ipset list file."""
    @staticmethod
    def write_file(path: str) -> None:
        """Writes an empty peers list ("[ ]") at the path, reporting any error."""
    @staticmethod
    def check_vod(vodip: str) -> bool:
        """Tells whether the address is a member of the live set "vod"."""
    @staticmethod
    def get_vod_ip(mode: str) -> str:
        """Returns the vod address of a mode name's engine file, "" when there is none."""
    @staticmethod
    def policies_patterns() -> None:
        """Applies the default policies and the rules that drop malformed TCP packets."""
    @staticmethod
    def checkmode() -> tuple[str, str]:
        """Returns the mode pair (mode name, origin address) read from the engine file, waiting while it is missing."""
    @staticmethod
    def checkIsBlankFile(file: str) -> bool:
        """Tells whether the file at the path is empty."""
    @staticmethod
    def addEdgesRules(mode: str) -> None:
        """Compares the stored edges with the ipset list file's nested "edges" entries; changes nothing."""
    @staticmethod
    def get_edge_file_path(mode: tuple[str, str] | str) -> str:
        """Returns the path of the edges file of the mode."""
    @staticmethod
    def check_port(ip: str, port: int) -> tuple[str, int] | None:
        """Tries a TCP connection to the address and port; returns (address, port) when it opens, else None."""
    @staticmethod
    def check_ip_address(ip: str) -> bool:
        """Tells whether the text is a valid IP address."""
    @staticmethod
    def get_ip(domain: str) -> list[str]:
        """Returns the addresses that the host name resolves to."""
    @staticmethod
    def token_generator(n: int) -> str:
        """Returns a new random token of n letters and digits."""
    @staticmethod
    def add_rule(
        target: str, protocol: str, iin: str, src: str, srcport: str, iout: str, dst: str, dstport: str
    ) -> bytes:
        """Appends one rule to chain INPUT and returns the tool's error output."""
    @staticmethod
    def addEdgesJson() -> None:
        """Creates an empty edges file when there is none."""
    @staticmethod
    def save_ipsets() -> bool:
        """Saves every live set into the saved-sets file; tells whether it worked."""
    @staticmethod
    def save_filtered_rules(comment_type: str, filename: str, description: str) -> str:
        """Writes the live rules carrying the comment tag into a rules file and returns them."""
    @staticmethod
    def read_and_clean(filename: str) -> str:
        """Returns the rule lines of a rules file without its frame."""
    @staticmethod
    def load_user_rules() -> bool:
        """Loads the saved user rules into the live firewall; tells whether it did."""

class SSHEncoder(json.JSONEncoder):
    def default(self, obj: Any) -> dict[str, Any]:
        """Writes a port entry or a set entry record as the JSON object of its fields."""
