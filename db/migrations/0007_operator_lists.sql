-- The operators' lists: a recipient index, so that a search by recipient
-- reads the messages of that recipient only; an index for a message's
-- delivery records newest first; and one pending retry per recipient and
-- push, held by a unique key rather than a check.

-- One row per recipient of a message, written by the trigger below in the
-- statement that stores the message (whatever stores it: a post, a batch,
-- a restore), so that no code path can leave a message out.
CREATE TABLE IF NOT EXISTS `message_recipient` (
  `openid`     VARCHAR(128) NOT NULL,
  `message_id` BIGINT       NOT NULL,
  PRIMARY KEY (`openid`, `message_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Nothing here may refuse a message: a target that is not JSON indexes
-- nothing, entries that are not texts are left out or kept as their text,
-- and IGNORE indexes a recipient named twice once and cuts one longer than
-- the column (the search confirms against message.target).
CREATE TRIGGER IF NOT EXISTS `message_recipient_fill` AFTER INSERT ON `message` FOR EACH ROW
  INSERT IGNORE INTO `message_recipient` (`openid`, `message_id`)
  SELECT r.`openid`, NEW.`id`
  FROM JSON_TABLE(IF(JSON_VALID(NEW.`target`), NEW.`target`, '[]'), '$[*]'
                  COLUMNS (`openid` VARCHAR(128) PATH '$')) AS r
  WHERE r.`openid` IS NOT NULL;

INSERT IGNORE INTO `message_recipient` (`openid`, `message_id`)
  SELECT r.`openid`, m.`id`
  FROM `message` m, JSON_TABLE(IF(JSON_VALID(m.`target`), m.`target`, '[]'), '$[*]'
                                COLUMNS (`openid` VARCHAR(128) PATH '$')) AS r
  WHERE r.`openid` IS NOT NULL;

ALTER TABLE `delivery` ADD KEY IF NOT EXISTS `idx_delivery_message` (`message_id`, `id`);

-- 1 for a pending retry, else NULL, which a unique key does not compare:
-- a second pending retry of the same recipient and push is refused.
ALTER TABLE `operator_action`
  ADD COLUMN IF NOT EXISTS `pending_retry` TINYINT
    AS (IF(`action` = 'retry' AND `state` = 'pending', 1, NULL)) PERSISTENT
    COMMENT '1 while a retry is pending',
  ADD UNIQUE KEY IF NOT EXISTS `uk_operator_action_pending_retry` (`message_id`, `openid`, `push_no`, `pending_retry`);
